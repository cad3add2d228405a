#pragma once
// MCP over streamable HTTP: every message is a POST to the server's URL;
// the answer comes back as a JSON body or as an event stream, and a GET
// stream (when the server offers one) carries what the server sends on its
// own. The session id the server hands out ("Mcp-Session-Id") and the
// agreed protocol version ("MCP-Protocol-Version") go with every later
// request; close() ends the session with a DELETE.
//
// A server may close an event stream before it is done, once it has sent
// an event id: the transport then waits the stream's "retry" time and picks
// it up again with a GET carrying "Last-Event-ID", for a request's answer
// stream as for the server's own stream. A body that answers a
// notification is ignored.
//
// When the server answers a request that carried the session id with 404
// (or with 400 saying it knows no such session), the session is forgotten
// and send() throws ClientError (SessionExpired): the client may initialise
// a new session over the same transport and send the request again.
//
// With an OAuth provider, each request carries its access token, and a 401
// runs the OAuth flow once before the request is sent again.
#include "llm/mcp/HttpTransportOptions.h"
#include "llm/mcp/Transport.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace llm::mcp {

class StreamableHttpTransport : public QObject, public Transport
{
    Q_OBJECT
public:
    // Throws ClientError (Config) for an address that is not http(s).
    StreamableHttpTransport(const QString& url, HttpTransportOptions options = {});
    ~StreamableHttpTransport() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> send(JsonRpcMessage message) override;
    QCoro::Task<void> close() override;
    void setProtocolVersion(const QString& version) override { m_protocolVersion = version; }

    const QUrl& url() const { return m_url; }
    // Empty until the server gives one.
    const QString& sessionId() const { return m_sessionId; }

    // How long to wait before picking up a stream the server closed, when it
    // named no "retry" time.
    static constexpr std::chrono::milliseconds defaultReconnectDelay{1000};
    // Attempts in a row that bring nothing new before a stream is given up.
    static constexpr int maxFruitlessReconnects = 5;

private:
    struct StreamCursor;
    struct StreamOutcome;
    struct OpenedStream;
    static QCoro::Task<StreamOutcome> readEventStream(QPointer<StreamableHttpTransport> self,
                                                     std::shared_ptr<QNetworkAccessManager> nam, QNetworkReply* reply,
                                                     std::optional<QJsonValue> requestId, StreamCursor* cursor);
    static QCoro::Task<void> followAnswer(QPointer<StreamableHttpTransport> self,
                                          std::shared_ptr<QNetworkAccessManager> nam, QNetworkReply* reply,
                                          QJsonValue requestId);
    static QCoro::Task<OpenedStream> openStream(QPointer<StreamableHttpTransport> self,
                                                std::shared_ptr<QNetworkAccessManager> nam, QByteArray lastEventId);
    static QCoro::Task<bool> waitBeforeReconnecting(QPointer<StreamableHttpTransport> self,
                                                    std::chrono::milliseconds delay);
    static QCoro::Task<void> listen(QPointer<StreamableHttpTransport> self, int session);
    QNetworkRequest request(const std::optional<QString>& token) const;
    void deliver(const JsonRpcMessage& message);
    void track(QNetworkReply* reply);
    void sessionLost(const QString& sentSession);

    QUrl m_url;
    HttpTransportOptions m_options;
    std::shared_ptr<QNetworkAccessManager> m_nam;
    QString m_sessionId;
    QString m_protocolVersion;
    std::optional<QString> m_lastToken;
    bool m_started = false;
    bool m_closed = false;
    bool m_listening = false;
    int m_session = 0; // counts the sessions: a listener of an older one ends
    QList<QPointer<QNetworkReply>> m_open;
};

// Checks an MCP server address: http or https with a host. Throws
// ClientError (Config) with "Invalid MCP server URL: …" otherwise.
QUrl checkedServerUrl(const QString& text);

} // namespace llm::mcp
