/*
 * Hands a browser sign-in callback to the coroutine that waits for it. expect() enters a sign-in
 * in the pending list under its state; deliver() checks the address, looks for an entry with an
 * equal state and calls arrive(), which stores the address and wakes wait(). A callback that comes
 * before expect() is refused, so a sign-in registers before its callback can come. The list holds
 * bare pointers and owns nothing: the caller's shared_ptr keeps a sign-in alive, and its
 * destructor takes the entry out through forget().
 */
#include "Features/MCP/OAuthCallbackRouter.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "llm/detail/Wakeup.h"
#include "llm/oauth/AuthFlow.h"
#include "llm/oauth/Pkce.h"

#include <QPointer>
#include <QTimer>

static const FeatureLogger oauthLog(QStringLiteral("MCPOAuth"));

OAuthCallbackRouter& OAuthCallbackRouter::shared()
{
    static OAuthCallbackRouter* router = new OAuthCallbackRouter; // lives for the process
    return *router;
}

QUrl OAuthCallbackRouter::callbackAddress()
{
    return QUrl(QStringLiteral("kelm://oauth/callback"));
}

bool OAuthCallbackRouter::isCallback(const QUrl& url)
{
    return url.isValid() && llm::oauth::isRedirectTo(url, callbackAddress());
}

OAuthCallbackRouter::PendingSignIn::PendingSignIn(QString state)
    : m_state(std::move(state))
    , m_wake(std::make_unique<llm::detail::Wakeup>())
{
}

OAuthCallbackRouter::PendingSignIn::~PendingSignIn()
{
    OAuthCallbackRouter::shared().forget(this);
}

void OAuthCallbackRouter::PendingSignIn::arrive(const QUrl& callback)
{
    m_callback = callback;
    m_wake->wake();
}

QCoro::Task<QUrl> OAuthCallbackRouter::PendingSignIn::wait(std::chrono::milliseconds limit,
                                                           std::optional<llm::CancelToken> cancel)
{
    llm::detail::Wakeup* wake = m_wake.get();
    QTimer timer;
    timer.setSingleShot(true);
    wake->watch(&timer, &QTimer::timeout);
    timer.start(limit);
    if (cancel)
        cancel->onCancel(&timer, [wake] { wake->wake(); });
    // Timer, cancel and arrive() all use the same wake-up, so the loop tests the state itself. It
    // tests before it first suspends: a callback that arrived before wait() was called is returned
    // at once.
    while (!m_callback && timer.isActive() && !(cancel && cancel->isCancelled()))
        co_await wake->wait();
    // Looked at first, so a callback that came together with a timeout or a cancel still counts.
    if (m_callback) {
        QUrl callback = *m_callback; // co_return would move the member out
        co_return callback;
    }
    if (cancel && cancel->isCancelled())
        throw MCPOAuthError(MCPOAuthError::Case::signInCancelled);
    throw MCPOAuthError(MCPOAuthError::Case::signInTimedOut);
}

std::shared_ptr<OAuthCallbackRouter::PendingSignIn> OAuthCallbackRouter::expect(const QString& state)
{
    std::shared_ptr<PendingSignIn> signIn(new PendingSignIn(state));
    m_pending.append(signIn.get());
    return signIn;
}

void OAuthCallbackRouter::forget(const PendingSignIn* signIn)
{
    m_pending.removeAll(signIn);
}

bool OAuthCallbackRouter::deliver(const QString& argument)
{
    const QUrl url(argument, QUrl::StrictMode);
    if (!isCallback(url))
        return false;
    const std::optional<QString> state = llm::oauth::readAuthorizationCallback(url).state;
    for (PendingSignIn* signIn : std::as_const(m_pending)) {
        // An entry stays in the list until its sign-in is released, so the m_callback test keeps a
        // repeated callback from replacing the first.
        if (state && !signIn->m_callback && llm::oauth::equalSecrets(*state, signIn->m_state)) {
            oauthLog.info([] { return QStringLiteral("[MCPOAuth] Sign-in callback handed over"); });
            signIn->arrive(url);
            return true;
        }
    }
    // Forged, stale, or for a sign-in that already ended: the address is
    // never logged, it may hold a code.
    oauthLog.warning([&] {
        return QStringLiteral("[MCPOAuth] Refused a sign-in callback that matches no sign-in under way pending=%1")
            .arg(m_pending.size());
    });
    return false;
}

int OAuthCallbackRouter::handleArguments(const QStringList& arguments)
{
    int taken = 0;
    for (const QString& argument : arguments) {
        if (deliver(argument))
            ++taken;
    }
    return taken;
}
