/*
 * Builds HTTP requests, reads their replies and renews refused credentials for code that speaks
 * JSON-RPC to a server. A request starts in makeRequest and may carry the token from accessToken;
 * waitForHead then tells when its status can be read. A body goes through readMessages, while a
 * failed answer goes to httpFailureText, namesUnknownSession or authorizeAfterRefusal, which may
 * call for the request to be sent again. The functions keep no state of their own: what was
 * already tried for a request lives in the AuthorizationAttempts its caller passes in, which must
 * outlive the awaited call.
 */
#include "llm/mcp/detail/HttpSupport.h"

#include "llm/detail/Http.h"
#include "llm/detail/Log.h"
#include "llm/oauth/AuthFlow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTimer>

namespace llm::mcp::detail {

// Null and finished replies are accepted and left alone. The status test starts at 300, so
// redirect answers count with the errors here; a reply without a status yet reads as 0 and is
// aborted.
void abortReply(QNetworkReply* reply)
{
    if (!reply || reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return;
    // An answer with an error status ends by itself; aborting it makes Qt
    // report a second error when that status is processed.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 300)
        return;
    reply->abort();
}

void ReplyDeleter::operator()(QNetworkReply* reply) const
{
    if (!reply)
        return;
    // This has to come before the abort, which emits the reply's signals at once: slots still
    // connected would run while their owner is letting go of the reply.
    reply->disconnect();
    abortReply(reply);
    // Deleting a reply that still runs ends its request too.
    reply->deleteLater();
}

void limitReadBuffer(QNetworkReply* reply)
{
    // A request without body is in Qt's hands already and takes the size
    // now; one with a body gets there from the event queue and would lose a
    // size set before: it is set again from the queue, after it.
    reply->setReadBufferSize(readBufferBytes);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(readBufferBytes); }, Qt::QueuedConnection);
}

QString tooLargeText(qsizetype maxMessageBytes)
{
    // The division drops the remainder, so a limit of 1572864 bytes (1.5 MiB) is reported as 1
    // MiB, and one below 1 MiB as 0.
    return QStringLiteral("The server's answer is too large (over %1 MiB)").arg(maxMessageBytes / (1024 * 1024));
}

QNetworkRequest makeRequest(const QUrl& url, const QMap<QString, QString>& headers)
{
    QNetworkRequest request(url);
    // A raw header set again under the same name replaces the earlier one, so what a caller sets
    // on the returned request wins over the configured headers.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    // Each request has to reach the server: an answer from a cache would stand for a message that
    // was never delivered. Cookies in the answer are not stored either.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Headers (and tokens) may follow the server within its own origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

QCoro::Task<std::optional<QString>> accessToken(std::shared_ptr<oauth::OAuthClientProvider> provider)
{
    if (!provider)
        co_return std::nullopt;
    // The provider is held by value, so it stays alive while the coroutine is suspended in the
    // load.
    std::optional<oauth::TokenSet> tokens;
    try {
        QCoro::Task<std::optional<oauth::TokenSet>> loading = provider->tokens();
        tokens = co_await loading;
    } catch (const oauth::OAuthError& error) {
        throw ClientError(ClientError::Kind::Authorization, error.description());
    }
    // An empty access token counts as no token at all.
    if (!tokens || tokens->accessToken.isEmpty())
        co_return std::nullopt;
    co_return tokens->accessToken;
}

QCoro::Task<bool> authorizeAfterRefusal(std::shared_ptr<oauth::OAuthClientProvider> provider, const QNetworkReply* reply,
                                        QUrl serverUrl, QString protocolVersion,
                                        std::shared_ptr<QNetworkAccessManager> network, AuthorizationAttempts* attempts)
{
    // All that is needed from the reply is copied into locals and options up to the first
    // co_await, so the reply may be gone while the sign-in runs.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!provider || (status != 401 && status != 403))
        co_return false;
    const std::optional<oauth::BearerChallenge> bearer = oauth::parseWwwAuthenticate(reply->rawHeader("WWW-Authenticate"));
    oauth::AuthOptions options;
    options.serverUrl = serverUrl;
    options.flow.protocolVersion = protocolVersion;
    options.flow.network = std::move(network);
    if (bearer) {
        options.resourceMetadataUrl = bearer->resourceMetadataUrl;
        options.scope = bearer->scope;
    }
    if (status == 401) {
        if (attempts->signedIn)
            co_return false;
        // Marked before the flow runs, so a flow that throws has used up the attempt as well.
        attempts->signedIn = true;
    } else {
        if (!bearer || bearer->error != QLatin1String("insufficient_scope"))
            co_return false;
        // Signed in for what the server asked, and still refused: another
        // sign-in would go round in circles.
        if (attempts->steppedUp)
            throw ClientError(ClientError::Kind::Authorization,
                              bearer->scope && !bearer->scope->isEmpty()
                                  ? QStringLiteral("The server still refuses the request: it needs the scope "
                                                   "\"%1\", which the new sign-in did not grant")
                                        .arg(bearer->scope->left(200))
                                  : QStringLiteral("The server still refuses the request for lack of permission "
                                                   "(insufficient_scope) after a new sign-in"));
        attempts->steppedUp = true;
        // Makes the flow skip the refresh token and go straight to a sign-in, since refreshed
        // tokens would keep the scope that was just refused.
        options.stepUp = true;
    }
    oauth::AuthResult result = oauth::AuthResult::redirect;
    try {
        QCoro::Task<oauth::AuthResult> flow = oauth::auth(provider, options);
        result = co_await flow;
        // A sign-in that came back here goes on to the tokens.
        if (result == oauth::AuthResult::redirect) {
            // The same options go in again with the code added. That second run takes the code
            // exchange path, using the client and verifier the first run saved with the provider.
            if (const std::optional<QString> code = provider->takeAuthorizationCode()) {
                options.authorizationCode = code;
                QCoro::Task<oauth::AuthResult> exchange = oauth::auth(provider, options);
                result = co_await exchange;
            }
        }
    } catch (const oauth::OAuthError& error) {
        throw ClientError(ClientError::Kind::Authorization, error.description());
    }
    // Still at redirect here means that no code has come back yet, so there is no token to repeat
    // the request with.
    if (result != oauth::AuthResult::authorized)
        throw ClientError(ClientError::Kind::Authorization,
                          QStringLiteral("OAuth authorization required: finish the sign-in, then connect again"));
    co_return true;
}

// True says only that time did not run out: the reply may also have failed or been deleted, which
// the caller has to check.
QCoro::Task<bool> waitForHead(QNetworkReply* reply, std::optional<std::chrono::milliseconds> limit)
{
    QPointer<QNetworkReply> watched(reply);
    llm::detail::Wakeup wake;
    wake.watch(reply, &QNetworkReply::metaDataChanged);
    wake.watch(reply, &QNetworkReply::finished);
    wake.watch(reply, &QNetworkReply::readyRead);
    QTimer timer;
    bool late = false;
    if (limit) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &wake, [&] {
            late = true;
            wake.wake();
        });
        timer.start(*limit);
    }
    // A wake-up does not prove that the status has arrived, so the conditions are tested again
    // after each one. The guarded pointer keeps the test valid if the reply is deleted during the
    // wait.
    while (watched && !watched->isFinished()
           && !watched->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !late)
        co_await wake.wait();
    co_return !late;
}

QByteArray mediaType(const QNetworkReply* reply)
{
    // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream"; a reply without the header
    // gives an empty type.
    QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    return type.trimmed().toLower();
}

QString httpFailureText(int status, const QByteArray& body)
{
    QString text = QStringLiteral("The server answered HTTP %1").arg(status);
    // A body that is not a JSON object parses to an empty one, leaving just the status text. When
    // "error" is a plain string, as in OAuth answers, its message is empty and "error_description"
    // is tried.
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    QString message = object.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
    if (message.isEmpty())
        message = object.value(QLatin1String("error_description")).toString();
    // Line breaks and runs of spaces collapse first, so the 200 characters kept are counted on the
    // single-line text.
    message = message.simplified();
    if (!message.isEmpty())
        text += QStringLiteral(": ") + (message.size() > 200 ? message.left(200) + QChar(0x2026) : message);
    return text;
}

bool namesUnknownSession(const QByteArray& body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const QString message = object.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
    return message.contains(QLatin1String("session id"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("session-id"), Qt::CaseInsensitive);
}

bool readMessages(const QByteArray& body, const std::function<void(const JsonRpcMessage&)>& deliver)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    QList<QJsonObject> objects;
    if (document.isObject()) {
        objects << document.object();
    } else if (document.isArray()) {
        for (const QJsonValue& value : document.array()) {
            if (!value.isObject())
                return false;
            objects << value.toObject();
        }
    } else {
        return false;
    }
    // Everything is parsed before anything is delivered: an array with one good and one bad entry
    // returns false and hands over nothing. An empty array returns true without a delivery.
    QList<JsonRpcMessage> messages;
    for (const QJsonObject& object : std::as_const(objects)) {
        const std::optional<JsonRpcMessage> message = JsonRpcMessage::fromJson(object);
        if (!message)
            return false;
        messages << *message;
    }
    for (const JsonRpcMessage& message : std::as_const(messages))
        deliver(message);
    return true;
}

ClientError networkFailure(const QNetworkReply* reply)
{
    return ClientError(ClientError::Kind::Transport, llm::detail::describeNetworkError(reply->error()));
}

} // namespace llm::mcp::detail
