/*
 * Signs in to MCP servers with OAuth and keeps tokens and client registrations in the keychain,
 * under keys made from the server id. tokens() loads the record, renews it near expiry through one
 * refresh that concurrent callers share, and deletes it when the server rejects the grant.
 * authorize() runs llm::oauth::auth once, which can lead through redirectToAuthorization to the
 * browser, and again to exchange the code left there. A non-interactive provider opens no browser
 * but may note the scope wanted, in a table that providers share. The provider must be owned by a
 * shared_ptr, since its coroutines use shared_from_this.
 */
#include "Features/MCP/MCPOAuthProvider.h"

#include "Core/KeychainManager.h"
#include "Core/Logging/FeatureLogger.h"
#include "Features/MCP/MCPTransportFactory.h"
#include "Features/MCP/OAuthCallbackRouter.h"
#include "llm/detail/Wakeup.h"
#include "llm/mcp/Client.h"
#include "llm/oauth/AuthFlow.h"
#include "platform/browser/SystemBrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <algorithm>
#include <vector>

static const FeatureLogger oauthLog(QStringLiteral("MCPOAuth"));

using llm::oauth::OAuthError;
using llm::oauth::TokenSet;

namespace {

// Token records keep their save time as seconds since 2001-01-01 00:00 UTC.
constexpr qint64 referenceDateUnixSeconds = 978307200;

// Unix time less the offset, with milliseconds as the fraction: one minute into 2001 is
// 978307260000 ms, which gives 978307260.0 - 978307200 = 60.0.
double toReferenceSeconds(const QDateTime& time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0 - double(referenceDateUnixSeconds);
}

// The way back: 60.0 becomes 978307260000 ms. The cast drops anything below a millisecond.
QDateTime fromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64((seconds + double(referenceDateUnixSeconds)) * 1000.0), Qt::UTC);
}

// An error for the log: its kind and number, never its text.
QString summary(const std::exception& error)
{
    // Tested first because MCPOAuthError is itself an OAuthError; the other way round, its own
    // case would be lost behind the general kind.
    if (const auto* own = dynamic_cast<const MCPOAuthError*>(&error))
        return LogRedaction::errorSummary(*own);
    if (const auto* oauth = dynamic_cast<const OAuthError*>(&error))
        return LogRedaction::errorSummary(QStringLiteral("llm.OAuthError"), qint64(oauth->kind()));
    return QStringLiteral("std::exception(0)");
}

} // namespace

namespace {

// Without a keychain no tokens could be kept: no sign-in. A Secret Service
// that is there but does not answer is told apart from none at all.
QCoro::Task<void> requireKeychain()
{
    QCoro::Task<KeychainManager::Availability> checking = KeychainManager::availability();
    // Returns quietly unless one of the two failures below applies, so callers simply await it
    // before the work that needs the keychain.
    const KeychainManager::Availability availability = co_await checking;
    if (availability == KeychainManager::Availability::notRunning)
        throw MCPOAuthError(MCPOAuthError::Case::keychainUnavailable);
    if (availability == KeychainManager::Availability::notAnswering)
        throw MCPOAuthError(MCPOAuthError::Case::keychainNotAnswering);
}

} // namespace

// --- MCPOAuthError -------------------------------------------------------------

QString MCPOAuthError::describe(Case errorCase, const QString& detail)
{
    // Only the metadata, client information and storage cases use the detail; the others have a
    // fixed text. There is no default label, so a compiler can warn about a case added without a
    // text.
    switch (errorCase) {
    case Case::invalidClientMetadata:
        return QStringLiteral("Invalid OAuth client metadata: ") + detail;
    case Case::invalidClientInformation:
        return QStringLiteral("Invalid OAuth client information: ") + detail;
    case Case::invalidRedirectURL:
        return QStringLiteral("Invalid OAuth redirect URL configuration");
    case Case::noCallbackURL:
        return QStringLiteral("No callback URL received from authorization server");
    case Case::sessionStartFailed:
        return QStringLiteral("Failed to start authentication session");
    case Case::noCodeVerifier:
        return QStringLiteral("No PKCE code verifier found");
    case Case::notInteractive:
        return QStringLiteral("OAuth authorization required. Click Authorize in MCP settings.");
    case Case::keychainUnavailable:
        return QStringLiteral("OAuth sign-in needs the system keychain, and no Secret Service (such as GNOME Keyring "
                              "or KWallet) is running");
    case Case::keychainNotAnswering:
        return QStringLiteral("OAuth sign-in needs the system keychain, and the Secret Service did not answer (it "
                              "may be stopped or stuck). Try again once it responds.");
    case Case::signInTimedOut:
        return QStringLiteral("The sign-in did not finish within 5 minutes. Click Authorize to try again.");
    case Case::signInCancelled:
        return QStringLiteral("The sign-in was cancelled");
    // The keychain's own description is the whole message.
    case Case::storageFailed:
        return detail;
    }
    return detail;
}

// Each case has the kind Provider. tokens() deletes records only for InvalidGrant and
// InvalidClient, so a keychain or storage failure raised here never costs the user the stored
// tokens.
MCPOAuthError::MCPOAuthError(Case errorCase, const QString& detail)
    : OAuthError(OAuthError::Kind::Provider, describe(errorCase, detail))
    , m_case(errorCase)
{
}

// --- the shared refresh --------------------------------------------------------

class MCPOAuthProvider::RefreshSlot {
public:
    // One refresh under way, shared by its callers. Either result or error is filled in before
    // finish() is called, and done tells the waiters that they may read it.
    bool done = false;
    std::optional<TokenSet> result;
    std::exception_ptr error;
    // These point into the frames of the waiting coroutines; each waiter adds its own entry and
    // takes it out again after waking.
    std::vector<llm::detail::Wakeup*> waiters;

    void finish()
    {
        // Set before the wake-ups: a woken waiter looks at it and would otherwise go back to
        // waiting.
        done = true;
        for (llm::detail::Wakeup* waiter : waiters)
            waiter->wake();
    }
};

// --- construction and names ----------------------------------------------------------

MCPOAuthProvider::MCPOAuthProvider(QString serverID, QUrl serverURL, QString clientId,
                                   std::optional<QString> clientSecret, std::optional<QString> scopes)
    : m_serverID(std::move(serverID))
    , m_serverURL(std::move(serverURL))
    , m_clientId(std::move(clientId))
    , m_clientSecret(std::move(clientSecret))
    , m_scopes(std::move(scopes))
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_signIn(systemBrowserSignIn())
{
    m_redirectUrl = OAuthCallbackRouter::callbackAddress();
    // Thrown from the constructor, so no provider exists without a redirect address that can be
    // used.
    if (!m_redirectUrl.isValid())
        throw MCPOAuthError(MCPOAuthError::Case::invalidRedirectURL);
    // How the app describes itself to an authorization server when it registers. The redirect
    // address is the same one that the sign-in uses later; servers compare the two, so they have
    // to stay equal.
    QJsonObject metadata{
        {QStringLiteral("redirect_uris"), QJsonArray{m_redirectUrl.toString()}},
        {QStringLiteral("token_endpoint_auth_method"), QStringLiteral("client_secret_post")},
        {QStringLiteral("grant_types"), QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token")}},
        {QStringLiteral("response_types"), QJsonArray{QStringLiteral("code")}},
        {QStringLiteral("client_name"), QStringLiteral("Kelm")},
    };
    // Without configured scopes the field is left out rather than sent empty.
    if (m_scopes)
        metadata.insert(QStringLiteral("scope"), *m_scopes);
    m_clientMetadata = metadata;
}

MCPOAuthProvider::~MCPOAuthProvider() = default;

// The three prefixes keep tokens, registration and secret as separate entries, so one can be
// removed without the others. Changing a prefix would leave existing entries unfound.
QString MCPOAuthProvider::tokensKey(const QString& serverID)
{
    return QStringLiteral("mcp-oauth-tokens-") + serverID;
}

QString MCPOAuthProvider::clientInfoKey(const QString& serverID)
{
    return QStringLiteral("mcp-oauth-client-") + serverID;
}

QString MCPOAuthProvider::clientSecretKey(const QString& serverID)
{
    return QStringLiteral("mcp-oauth-secret-") + serverID;
}

namespace {

// Seconds a token lives, within what a date can hold: a server that says
// "1e300" means "for ever", not an overflow into the past.
double tokenLifetime(double expiresIn)
{
    // A negative lifetime becomes 0, so such a token counts as expired from the moment it was
    // saved.
    return std::clamp(expiresIn, 0.0, MCPOAuthProvider::maxTokenLifetimeSeconds);
}

} // namespace

bool MCPOAuthProvider::shouldRefreshTokens(std::optional<QDateTime> savedAt, std::optional<double> expiresIn,
                                           QDateTime now)
{
    // Without a save time or a lifetime there is nothing to reckon with, and the token is used as
    // it is.
    if (!savedAt || !expiresIn)
        return false;
    const double lifetime = tokenLifetime(*expiresIn);
    // The lead is at most half the lifetime. With a token of 60 s and a configured lead of 30 s or
    // more, the lead is 30 s and the refresh is due 30 s after saving; an uncapped lead of 60 s or
    // more would make it due at once, on every call.
    const double lead = std::min(refreshLeadSeconds, lifetime / 2.0);
    const QDateTime expiry = savedAt->addMSecs(qint64(lifetime * 1000.0));
    return now.addMSecs(qint64(lead * 1000.0)) >= expiry;
}

bool MCPOAuthProvider::isTokenExpired(std::optional<QDateTime> savedAt, std::optional<double> expiresIn,
                                      QDateTime now)
{
    if (!savedAt || !expiresIn)
        return false;
    // No lead here: this asks whether the token is really over. Saved at 12:00:00 with 3600 s, it
    // is expired from 13:00:00 on, that second included.
    return now >= savedAt->addMSecs(qint64(tokenLifetime(*expiresIn) * 1000.0));
}

void MCPOAuthProvider::setConnection(llm::mcp::HttpTransportKind kind, QMap<QString, QString> headers)
{
    // Both values are read when a probe starts, so they have to be set before tokens() or
    // authorize() for the probe to reach the server as a connection would.
    m_transportKind = kind;
    m_headers = std::move(headers);
}

QHash<QString, QString>& MCPOAuthProvider::wantedScopes()
{
    // A static, so a scope noted by one provider can be found by another for the same server. It
    // lives in memory only and is gone when the program ends.
    static QHash<QString, QString> wanted;
    return wanted;
}

QCoro::Task<std::optional<llm::oauth::BearerChallenge>> MCPOAuthProvider::probe()
{
    // The request repeats the connection's own transport kind and headers. An empty answer leaves
    // the callers to discover the metadata without a pointer from the server.
    QCoro::Task<std::optional<llm::oauth::BearerChallenge>> probing = llm::mcp::probeForChallenge(
        m_serverURL, m_transportKind, m_headers, MCPTransportFactory::clientInfo(), flowOptions());
    co_return co_await probing;
}

llm::oauth::FlowOptions MCPOAuthProvider::flowOptions() const
{
    llm::oauth::FlowOptions options;
    options.protocolVersion = llm::mcp::latestProtocolVersion();
    // This may still be null; performTokenRefresh and authorize() fill m_network before they build
    // their options or probe.
    options.network = m_network;
    return options;
}

// --- tokens -----------------------------------------------------------------------------

QCoro::Task<std::optional<MCPOAuthProvider::StoredTokens>> MCPOAuthProvider::loadStoredTokens()
{
    QCoro::Task<std::optional<QString>> loading = KeychainManager::loadSilently(tokensKey(m_serverID));
    const std::optional<QString> text = co_await loading;
    if (!text)
        co_return std::nullopt;
    // A record that can't be read counts as none and stays where it is.
    const QJsonObject record = QJsonDocument::fromJson(text->toUtf8()).object();
    // Text that isn't JSON gives an empty object, where savedAt is no number, so the test below
    // covers broken text as well as missing fields.
    const QJsonValue savedAt = record.value(QLatin1String("savedAt"));
    const std::optional<TokenSet> tokens = TokenSet::fromJson(record.value(QLatin1String("tokens")).toObject());
    if (!savedAt.isDouble() || !tokens)
        co_return std::nullopt;
    co_return StoredTokens{*tokens, fromReferenceSeconds(savedAt.toDouble())};
}

QCoro::Task<std::optional<TokenSet>> MCPOAuthProvider::tokens()
{
    // Keeps the provider alive through the waits below, even if its last outside owner lets go.
    const std::shared_ptr<MCPOAuthProvider> self = shared_from_this();
    QCoro::Task<std::optional<StoredTokens>> loading = loadStoredTokens();
    const std::optional<StoredTokens> stored = co_await loading;
    if (!stored)
        co_return std::nullopt;
    const std::optional<double> lifetime = stored->tokens.expiresIn;
    // A token that isn't near its end, or whose lifetime is unknown, is handed out without asking
    // the server.
    if (!shouldRefreshTokens(stored->savedAt, lifetime, m_clock()))
        co_return stored->tokens;
    // Nothing can renew this token. It stays in use until it has really expired, and only then is
    // the record deleted.
    if (!stored->tokens.refreshToken) {
        if (isTokenExpired(stored->savedAt, lifetime, m_clock())) {
            // Tokens only: the client registration is still good for the next sign-in.
            QCoro::Task<void> deleting = deleteStored(true, false);
            co_await deleting;
            co_return std::nullopt;
        }
        co_return stored->tokens;
    }

    // Noted outside the try block, since the deletion below has to be awaited and C++ allows no
    // co_await in a catch block.
    std::optional<OAuthError::Kind> failure;
    try {
        QCoro::Task<TokenSet> refreshing = refreshShared(stored->tokens);
        const TokenSet fresh = co_await refreshing;
        co_return fresh;
    } catch (const OAuthError& error) {
        failure = error.kind();
        oauthLog.error([&] {
            return QStringLiteral("[MCPOAuth] Token refresh failed for server %1 error=%2").arg(m_serverID, summary(error));
        });
    } catch (const std::exception& error) {
        // An exception of an unknown type is treated like a provider error, which keeps the
        // tokens.
        failure = OAuthError::Kind::Provider;
        oauthLog.error([&] {
            return QStringLiteral("[MCPOAuth] Token refresh failed for server %1 error=%2").arg(m_serverID, summary(error));
        });
    }
    // Only the server's word ends a grant; a network failure or a server
    // error leaves the tokens for a later try.
    if (failure == OAuthError::Kind::InvalidGrant || failure == OAuthError::Kind::InvalidClient) {
        // InvalidClient means that the server no longer accepts the client, so the registration
        // goes too. InvalidGrant removes the tokens alone.
        QCoro::Task<void> deleting = deleteStored(true, failure == OAuthError::Kind::InvalidClient);
        co_await deleting;
        co_return std::nullopt;
    }
    // The refresh was due before the end, so the old token may still serve. The clock is read
    // again because the attempt took time. An expired token is held back, but its record stays for
    // a later refresh.
    if (isTokenExpired(stored->savedAt, lifetime, m_clock()))
        co_return std::nullopt;
    co_return stored->tokens;
}

QCoro::Task<TokenSet> MCPOAuthProvider::refreshShared(TokenSet tokens)
{
    // From this read to the assignment of a new slot there is no wait, so two callers can't both
    // start a refresh. That matters because a server may accept a refresh token only once.
    std::shared_ptr<RefreshSlot> slot = m_refresh;
    // A caller who finds a slot joins it, and the tokens it passed in are not used; the refresh
    // runs with those of the first caller.
    if (!slot) {
        slot = std::make_shared<RefreshSlot>();
        m_refresh = slot;
        // Runs on its own: a caller that gives up does not end the refresh
        // the others wait for.
        auto run = [](std::shared_ptr<MCPOAuthProvider> self, std::shared_ptr<RefreshSlot> slot,
                      TokenSet tokens) -> QCoro::Task<void> {
            try {
                QCoro::Task<TokenSet> refreshing = performTokenRefresh(self, std::move(tokens));
                slot->result = co_await refreshing;
            } catch (...) {
                // Kept for the waiters. Nobody awaits this coroutine, so an exception leaving it
                // would reach no caller.
                slot->error = std::current_exception();
            }
            // Cleared before the waiters wake, so a call that comes after this begins a new
            // refresh instead of joining a finished one.
            if (self->m_refresh == slot)
                self->m_refresh.reset();
            slot->finish();
        };
        // The task runs at once up to its first wait, and its frame holds the provider and the
        // slot. If it has already finished on return, the loop below doesn't wait at all.
        run(shared_from_this(), slot, std::move(tokens));
    }
    llm::detail::Wakeup wake;
    slot->waiters.push_back(&wake);
    // The test is repeated after each wake-up; only done ends the wait.
    while (!slot->done)
        co_await wake.wait();
    // The entry has to go before this frame does, or the slot would keep a pointer to a dead
    // object.
    slot->waiters.erase(std::remove(slot->waiters.begin(), slot->waiters.end(), &wake), slot->waiters.end());
    // Each waiter gets the same failure, so each call of tokens() decides for itself what it
    // means.
    if (slot->error)
        std::rethrow_exception(slot->error);
    // A copy: co_return of an lvalue moves from it (QCoro 0.8), and the
    // others waiting share this result.
    TokenSet result = *slot->result;
    co_return result;
}

QCoro::Task<TokenSet> MCPOAuthProvider::performTokenRefresh(std::shared_ptr<MCPOAuthProvider> self, TokenSet tokens)
{
    // Without a refresh token the tokens come back unchanged and the server isn't asked.
    if (!tokens.refreshToken)
        co_return tokens;
    // Has to come before flowOptions(), which copies the pointer into the options.
    if (!self->m_network)
        self->m_network = std::make_shared<QNetworkAccessManager>();
    const llm::oauth::FlowOptions flow = self->flowOptions();

    // The server's own pointer to its metadata first, as at sign-in.
    QCoro::Task<std::optional<llm::oauth::BearerChallenge>> probing = self->probe();
    const std::optional<llm::oauth::BearerChallenge> challenge = co_await probing;
    QCoro::Task<llm::oauth::AuthorizationTarget> discovering = llm::oauth::discoverAuthorization(
        self->m_serverURL, challenge ? challenge->resourceMetadataUrl : std::nullopt, flow);
    const llm::oauth::AuthorizationTarget target = co_await discovering;
    // A failure of this kind is logged and no more: the target is used all the same for the
    // refresh below.
    if (target.resourceFailure) {
        oauthLog.info([&] {
            return QStringLiteral("[MCPOAuth] Protected resource discovery failed for server %1 error=%2")
                .arg(self->m_serverID, summary(*target.resourceFailure));
        });
    }
    // A refresh token belongs to the client it was issued to, so the request has to carry that
    // client's information.
    QCoro::Task<std::optional<llm::oauth::ClientInformation>> loadingClient = self->clientInformation();
    const std::optional<llm::oauth::ClientInformation> client = co_await loadingClient;
    // Raised as Provider, so tokens() keeps the stored tokens although this refresh can't go on.
    if (!client)
        throw OAuthError(OAuthError::Kind::Provider, QStringLiteral("OAuth client information is missing"));
    QCoro::Task<TokenSet> refreshing =
        llm::oauth::refreshAuthorization(target.metadata, *client, *tokens.refreshToken, target.resourceUrl, flow);
    const TokenSet fresh = co_await refreshing;
    // The tokens are stored before anyone receives them. If the keychain refuses, the exception
    // leaves from here and the waiters get it instead of the tokens.
    QCoro::Task<void> saving = self->saveTokens(fresh);
    co_await saving;
    co_return fresh;
}

QCoro::Task<void> MCPOAuthProvider::saveTokens(TokenSet tokens)
{
    // The server gives a lifetime counted from now, so the time is stored beside the tokens in one
    // entry; the expiry tests need both.
    const QJsonObject record{{QStringLiteral("savedAt"), toReferenceSeconds(m_clock())},
                             {QStringLiteral("tokens"), tokens.toJson()}};
    // After the wait only locals are used, so the log line does not depend on the provider still
    // being there.
    const QString serverID = m_serverID;
    QCoro::Task<std::optional<KeychainError>> saving = KeychainManager::save(
        tokensKey(serverID), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    const std::optional<KeychainError> failure = co_await saving;
    if (failure)
        throw MCPOAuthError(MCPOAuthError::Case::storageFailed, failure->description());
    oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Tokens saved for server %1").arg(serverID); });
}

// --- client information ---------------------------------------------------------------

QCoro::Task<std::optional<llm::oauth::ClientInformation>> MCPOAuthProvider::clientInformation()
{
    // A registration from an earlier sign-in wins over a configured id.
    QCoro::Task<std::optional<QString>> loading = KeychainManager::loadSilently(clientInfoKey(m_serverID));
    const std::optional<QString> stored = co_await loading;
    // Only when nothing was loaded is the keychain's availability asked for; a loaded text already
    // shows that it answers.
    if (stored) {
        // A record that can't be read is passed over, and the configured id below gets its turn.
        if (std::optional<llm::oauth::ClientInformation> information =
                llm::oauth::ClientInformation::fromJson(QJsonDocument::fromJson(stored->toUtf8()).object()))
            co_return information;
    } else {
        // Without a keychain no tokens could be kept: no sign-in, and no
        // registration at the server either.
        QCoro::Task<void> checking = requireKeychain();
        co_await checking;
    }
    if (!m_clientId.isEmpty()) {
        llm::oauth::ClientInformation configured;
        configured.clientId = m_clientId;
        // The secret may be absent, which describes a client that has none.
        configured.clientSecret = m_clientSecret;
        co_return configured;
    }
    // Neither a registration nor a configured id. For a refresh this is an error; see
    // performTokenRefresh.
    co_return std::nullopt;
}

QCoro::Task<void> MCPOAuthProvider::saveClientInformation(llm::oauth::ClientInformation information)
{
    // Once saved, this registration comes before a configured client id in clientInformation().
    const QString key = clientInfoKey(m_serverID);
    QCoro::Task<std::optional<KeychainError>> saving =
        KeychainManager::save(key, QString::fromUtf8(QJsonDocument(information.toJson()).toJson(QJsonDocument::Compact)));
    const std::optional<KeychainError> failure = co_await saving;
    if (failure)
        throw MCPOAuthError(MCPOAuthError::Case::storageFailed, failure->description());
    oauthLog.info([] { return QStringLiteral("[MCPOAuth] Client information saved (dynamic registration)"); });
}

// --- the sign-in ------------------------------------------------------------------------

QCoro::Task<void> MCPOAuthProvider::redirectToAuthorization(llm::oauth::AuthorizationRequest request)
{
    const std::shared_ptr<MCPOAuthProvider> self = shared_from_this();
    // Connections made in the background end here with an exception; the browser opens only after
    // authorize() has switched the mode.
    if (!m_interactiveMode) {
        // Checked first, so that a user without a keychain is told so and not sent to an Authorize
        // button that can't succeed.
        QCoro::Task<void> checking = requireKeychain();
        co_await checking;
        oauthLog.info([] {
            return QStringLiteral("[MCPOAuth] Skipping auto-redirect (not interactive). User must click Authorize.");
        });
        // With tokens in hand the server wants more than they allow: the
        // Authorize that follows asks for it.
        if (!request.scope.isEmpty()) {
            QCoro::Task<std::optional<StoredTokens>> loading = loadStoredTokens();
            // Without stored tokens this is a plain first sign-in, and no extra scope needs to be
            // remembered.
            if (co_await loading)
                wantedScopes().insert(m_serverID, request.scope);
        }
        throw MCPOAuthError(MCPOAuthError::Case::notInteractive);
    }
    // A code left from an earlier attempt must not pass for the answer to this one.
    m_receivedAuthorizationCode.reset();
    oauthLog.info([&] {
        return QStringLiteral("[MCPOAuth] Redirecting to authorization endpoint=%1")
            .arg(LogRedaction::redactedURLString(request.url));
    });
    QUrl callback;
    try {
        // The provider doesn't open the browser itself: m_signIn decides how the callback address
        // is obtained, within the time limit and with the cancel token that authorize() stored.
        QCoro::Task<QUrl> signingIn = m_signIn(request, m_redirectUrl, m_signInTimeLimit, m_cancel);
        callback = co_await signingIn;
    } catch (const std::exception& error) {
        oauthLog.error([&] { return QStringLiteral("[MCPOAuth] Auth session error=%1").arg(summary(error)); });
        // Rethrown as it came, so the caller still sees the original type and case.
        throw;
    }
    if (callback.isEmpty())
        throw MCPOAuthError(MCPOAuthError::Case::noCallbackURL);
    // The query of a callback carries the authorization code, so only the redacted address goes to
    // the log.
    oauthLog.info([&] {
        return QStringLiteral("[MCPOAuth] Received callback endpoint=%1").arg(LogRedaction::redactedURLString(callback));
    });
    // The state must be this sign-in's, and "iss" (when sent) its server's.
    const std::optional<QString> code = llm::oauth::checkAuthorizationCallback(callback, request);
    // Without a code the member stays empty, and authorize() turns that into its own error.
    if (code) {
        m_receivedAuthorizationCode = code;
        oauthLog.info([] { return QStringLiteral("[MCPOAuth] Authorization code received"); });
    }
}

std::optional<QString> MCPOAuthProvider::takeAuthorizationCode()
{
    // Reads and clears in one step, so a code is handed out once.
    return std::exchange(m_receivedAuthorizationCode, std::nullopt);
}

QCoro::Task<void> MCPOAuthProvider::saveCodeVerifier(QString verifier)
{
    // Held in memory only, so the code has to be exchanged by the same provider object that began
    // the sign-in.
    m_storedCodeVerifier = std::move(verifier);
    co_return;
}

QCoro::Task<QString> MCPOAuthProvider::codeVerifier()
{
    // Without the verifier the server would refuse the code, so the exchange stops here with a
    // clear error.
    if (!m_storedCodeVerifier)
        throw MCPOAuthError(MCPOAuthError::Case::noCodeVerifier);
    QString verifier = *m_storedCodeVerifier; // co_return would move the member out
    co_return verifier;
}

QCoro::Task<void> MCPOAuthProvider::authorize(std::optional<llm::CancelToken> cancel)
{
    const std::shared_ptr<MCPOAuthProvider> self = shared_from_this();
    QCoro::Task<void> checking = requireKeychain();
    co_await checking;
    // Must be set before auth() runs, since redirectToAuthorization reads it; otherwise the user's
    // own click would end in notInteractive.
    m_interactiveMode = true;
    // Stored in a member because the sign-in is started from redirectToAuthorization, whose
    // signature has no place for it.
    m_cancel = cancel;
    if (!m_network)
        m_network = std::make_shared<QNetworkAccessManager>();
    oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Authorization started for server %1").arg(m_serverID); });

    llm::oauth::AuthOptions options;
    options.serverUrl = m_serverURL;
    options.flow = flowOptions();
    // The server's own pointer to its metadata comes first, with the scope
    // it asks for.
    QCoro::Task<std::optional<llm::oauth::BearerChallenge>> probing = probe();
    // Without a challenge both options stay empty, and auth() starts from the server address
    // alone.
    if (const std::optional<llm::oauth::BearerChallenge> challenge = co_await probing) {
        options.resourceMetadataUrl = challenge->resourceMetadataUrl;
        options.scope = challenge->scope;
    }
    // A connection found its tokens short of what the server wants: a
    // refresh would keep them short.
    const std::optional<QString> wanted =
        wantedScopes().contains(m_serverID) ? std::optional<QString>(wantedScopes().value(m_serverID)) : std::nullopt;
    if (wanted) {
        // The scope from the challenge and the noted one are merged, so neither wish is lost; a
        // challenge without a scope counts as empty text.
        options.scope = llm::oauth::mergedScope(options.scope.value_or(QString()), *wanted);
        options.stepUp = true;
    }
    // The first pass either ends authorized without the browser, or goes through
    // redirectToAuthorization, which leaves the code in a member.
    QCoro::Task<llm::oauth::AuthResult> first = llm::oauth::auth(self, options);
    if (co_await first == llm::oauth::AuthResult::authorized) {
        oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Authorization refreshed for server %1").arg(m_serverID); });
        co_return;
    }
    // The browser part ended without an error but also without a code, so there is nothing to
    // exchange.
    if (!m_receivedAuthorizationCode)
        throw OAuthError(OAuthError::Kind::Callback, QStringLiteral("The sign-in came back without an authorization code"));
    // The code moves into the options and out of the provider, so it can't be picked up a second
    // time.
    options.authorizationCode = *m_receivedAuthorizationCode;
    m_receivedAuthorizationCode.reset();
    // The same options, now with the code, so this pass exchanges it for tokens.
    QCoro::Task<llm::oauth::AuthResult> second = llm::oauth::auth(self, options);
    co_await second;
    // A verifier serves one exchange.
    m_storedCodeVerifier.reset();
    // The note is removed only if it is still the one this sign-in asked for. A connection may
    // have noted another scope while the browser was open, and that one has to wait for the next
    // Authorize.
    if (wanted && wantedScopes().value(m_serverID) == *wanted)
        wantedScopes().remove(m_serverID);
    oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Authorization completed for server %1").arg(m_serverID); });
}

MCPOAuthProvider::SignIn MCPOAuthProvider::systemBrowserSignIn()
{
    return [](llm::oauth::AuthorizationRequest request, QUrl redirectUrl, std::chrono::milliseconds limit,
              std::optional<llm::CancelToken> cancel) -> QCoro::Task<QUrl> {
        // The callback arrives through the router, which is also where the constructor took the
        // redirect address from.
        Q_UNUSED(redirectUrl);
        // Listening before the browser opens: the callback may be quick.
        const std::shared_ptr<OAuthCallbackRouter::PendingSignIn> pending =
            OAuthCallbackRouter::shared().expect(request.state);
        // If the browser can't be opened, the exception ends the attempt at once instead of
        // waiting out the time limit for a callback that can't come.
        if (!SystemBrowser::open(request.url))
            throw MCPOAuthError(MCPOAuthError::Case::sessionStartFailed);
        // The wait belongs to this request's state, which tells its callback from that of another
        // sign-in under way.
        QCoro::Task<QUrl> waiting = pending->wait(limit, cancel);
        co_return co_await waiting;
    };
}

MCPOAuthProvider::SignIn MCPOAuthProvider::headlessSignIn()
{
    // Follows the redirects over HTTP with no browser and no person, so it suits servers that
    // grant access without showing a page to fill in.
    return [](llm::oauth::AuthorizationRequest request, QUrl redirectUrl, std::chrono::milliseconds limit,
              std::optional<llm::CancelToken> cancel) -> QCoro::Task<QUrl> {
        Q_UNUSED(cancel);
        llm::oauth::FlowOptions options;
        // At most 30 s, or less if the caller allows less: a limit of 300000 ms becomes 30000, one
        // of 10000 stays 10000.
        options.timeLimit = std::min(limit, std::chrono::milliseconds(30000));
        QCoro::Task<QUrl> following = llm::oauth::followAuthorizationRedirects(request.url, redirectUrl, options);
        co_return co_await following;
    };
}

// --- forgetting ------------------------------------------------------------------------------

QCoro::Task<void> MCPOAuthProvider::deleteStored(bool tokens, bool client)
{
    const QString serverID = m_serverID;
    if (tokens) {
        // The outcome is dropped: a failed removal neither stops the caller nor is reported.
        QCoro::Task<std::optional<KeychainError>> removing = KeychainManager::remove(tokensKey(serverID));
        (void)co_await removing;
    }
    if (client) {
        QCoro::Task<std::optional<KeychainError>> removing = KeychainManager::remove(clientInfoKey(serverID));
        (void)co_await removing;
    }
}

QCoro::Task<void> MCPOAuthProvider::invalidateCredentials(llm::oauth::InvalidationScope scope)
{
    using llm::oauth::InvalidationScope;
    const std::shared_ptr<MCPOAuthProvider> self = shared_from_this();
    // The verifier scope matches neither line, so it deletes nothing from the keychain and clears
    // only the state in memory.
    const bool tokens = scope == InvalidationScope::all || scope == InvalidationScope::tokens;
    const bool client = scope == InvalidationScope::all || scope == InvalidationScope::client;
    QCoro::Task<void> deleting = deleteStored(tokens, client);
    co_await deleting;
    // Cleared for every scope: a verifier or code from the attempt so far is of no use once its
    // credentials are declared invalid.
    m_storedCodeVerifier.reset();
    m_receivedAuthorizationCode.reset();
    oauthLog.info([&] {
        switch (scope) {
        case InvalidationScope::all:
            return QStringLiteral("[MCPOAuth] Invalidated all stored credentials for server %1").arg(m_serverID);
        case InvalidationScope::client:
            return QStringLiteral("[MCPOAuth] Invalidated stored client information for server %1").arg(m_serverID);
        case InvalidationScope::tokens:
            return QStringLiteral("[MCPOAuth] Invalidated stored tokens for server %1").arg(m_serverID);
        // Nothing stored was touched in this case, so it leaves the switch for the general message
        // below.
        case InvalidationScope::verifier:
            break;
        }
        return QStringLiteral("[MCPOAuth] Invalidated authorization flow state for server %1").arg(m_serverID);
    });
}

QCoro::Task<void> MCPOAuthProvider::revokeTokens(QString serverID)
{
    // A scope noted earlier would otherwise turn the next sign-in into a request for more than the
    // tokens just removed.
    wantedScopes().remove(serverID);
    // Works on the keychain alone and sends nothing to the authorization server. The client secret
    // has its own entry and stays.
    QCoro::Task<std::optional<KeychainError>> tokens = KeychainManager::remove(tokensKey(serverID));
    (void)co_await tokens;
    QCoro::Task<std::optional<KeychainError>> client = KeychainManager::remove(clientInfoKey(serverID));
    (void)co_await client;
    oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Stored authorization reset for server %1").arg(serverID); });
}

QCoro::Task<void> MCPOAuthProvider::deleteClientSecret(QString serverID)
{
    // Kept apart from revokeTokens, so that resetting an authorization doesn't cost the user the
    // secret they entered.
    QCoro::Task<std::optional<KeychainError>> removing = KeychainManager::remove(clientSecretKey(serverID));
    (void)co_await removing;
    oauthLog.info([&] { return QStringLiteral("[MCPOAuth] Stored client secret deleted for server %1").arg(serverID); });
}

QCoro::Task<std::optional<QString>> MCPOAuthProvider::saveClientSecret(QString serverID, QString secret)
{
    // An empty secret means that the entry should go. The result is empty on success and otherwise
    // the message to show; a failed removal counts as success here.
    if (secret.isEmpty()) {
        QCoro::Task<void> deleting = deleteClientSecret(serverID);
        co_await deleting;
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<KeychainError>> saving = KeychainManager::save(clientSecretKey(serverID), secret);
    const std::optional<KeychainError> failure = co_await saving;
    if (failure)
        co_return failure->description();
    co_return std::nullopt;
}

QCoro::Task<MCPOAuthAuthorization> MCPOAuthProvider::authorizationStatus(QString serverID)
{
    QCoro::Task<KeychainManager::Availability> checking = KeychainManager::availability();
    const KeychainManager::Availability availability = co_await checking;
    // Asked before loading, because a missing record would otherwise read as not authorized when
    // the keychain itself is the trouble.
    if (availability == KeychainManager::Availability::notRunning)
        co_return MCPOAuthAuthorization::keychainUnavailable;
    if (availability == KeychainManager::Availability::notAnswering)
        co_return MCPOAuthAuthorization::keychainNotAnswering;
    QCoro::Task<std::optional<QString>> loading = KeychainManager::loadSilently(tokensKey(serverID));
    const std::optional<QString> tokens = co_await loading;
    // Only the presence of a record counts. It is neither parsed nor checked for expiry, so
    // authorized can still be followed by a refused or expired token.
    co_return tokens ? MCPOAuthAuthorization::authorized : MCPOAuthAuthorization::notAuthorized;
}

QString MCPOAuthProvider::statusText(MCPOAuthAuthorization status)
{
    switch (status) {
    case MCPOAuthAuthorization::authorized:
        return QStringLiteral("Authorized");
    case MCPOAuthAuthorization::notAuthorized:
        return QStringLiteral("Not authorized");
    case MCPOAuthAuthorization::keychainUnavailable:
        // Takes the wording of the matching error, so status and error say the same thing; the
        // detail is not used for these cases.
        return MCPOAuthError::describe(MCPOAuthError::Case::keychainUnavailable, {});
    case MCPOAuthAuthorization::keychainNotAnswering:
        return MCPOAuthError::describe(MCPOAuthError::Case::keychainNotAnswering, {});
    }
    // Reached only with a value outside the enumeration.
    return {};
}
