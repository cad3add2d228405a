#pragma once
// What the two HTTP transports share: requests with the configured headers
// and the bearer token, the OAuth flow after a 401, waiting for a reply's
// head, reading JSON-RPC out of bodies and events. Internal to the library.
#include "llm/detail/Wakeup.h"
#include "llm/mcp/ClientError.h"
#include "llm/mcp/HttpTransportOptions.h"
#include "llm/mcp/JsonRpc.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace llm::mcp::detail {

// Ends a reply that is still running. One that failed, or answered with an
// error status, is left to finish on its own (deleting it still ends it):
// aborting it makes Qt report a second error.
void abortReply(QNetworkReply* reply);

struct ReplyDeleter
{
    void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Qt's network thread hands over at most this much of a reply's body that
// was not read yet; past it, it stops reading the socket until the reader
// has taken some. A server that sends without end then fills no memory.
constexpr qint64 readBufferBytes = 256 * 1024;
// Sets that limit on a reply just made by post() or get().
void limitReadBuffer(QNetworkReply* reply);

// The failure of a message longer than the transport takes.
QString tooLargeText(qsizetype maxMessageBytes);

// A request to `url` with the configured headers, then the transport's own.
QNetworkRequest makeRequest(const QUrl& url, const QMap<QString, QString>& headers);

// The access token to send, none without a provider or tokens. OAuth
// failures become ClientError (Authorization).
QCoro::Task<std::optional<QString>> accessToken(std::shared_ptr<oauth::OAuthClientProvider> provider);

// What one request has tried against refused credentials.
struct AuthorizationAttempts
{
    bool signedIn = false;  // the flow ran after a 401
    bool steppedUp = false; // a sign-in for more scope ran after a 403
};

// The answer to a request refused for its credentials: after a 401 the
// OAuth flow runs (once per request), after a 403 "insufficient_scope" a
// sign-in for the scope the server asks for (once per request). True when
// fresh tokens are stored and the request is to be sent again; false when
// the answer is no such refusal, or there is no provider, or the flow ran
// already for a 401. Throws ClientError (Authorization) when the flow fails,
// with its own text (for a provider that may not send the user to sign in,
// its refusal), and for a second "insufficient_scope".
// `reply` is read before anything is awaited.
QCoro::Task<bool> authorizeAfterRefusal(std::shared_ptr<oauth::OAuthClientProvider> provider, const QNetworkReply* reply,
                                        QUrl serverUrl, QString protocolVersion,
                                        std::shared_ptr<QNetworkAccessManager> network, AuthorizationAttempts* attempts);

// Waits until the reply's status is known or it finished, at most `limit`
// (none: no limit). False when the time ran out.
QCoro::Task<bool> waitForHead(QNetworkReply* reply, std::optional<std::chrono::milliseconds> limit);

// "text/event-stream" and the like, lower case, without parameters.
QByteArray mediaType(const QNetworkReply* reply);

// The text of a failed answer: "HTTP 500", with the JSON-RPC error message
// of the body when it has one.
QString httpFailureText(int status, const QByteArray& body);

// Whether a failed answer's JSON-RPC error says the session id is not known
// ("Bad Request: No valid session ID provided").
bool namesUnknownSession(const QByteArray& body);

// Hands every JSON-RPC message of a body (one object, or an array of them)
// to `deliver`; false when the body is no JSON-RPC.
bool readMessages(const QByteArray& body, const std::function<void(const JsonRpcMessage&)>& deliver);

ClientError networkFailure(const QNetworkReply* reply);

} // namespace llm::mcp::detail
