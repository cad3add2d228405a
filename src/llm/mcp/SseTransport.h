#pragma once
// MCP over HTTP with server-sent events (the older remote transport): a GET
// opens an event stream whose first "endpoint" event names where messages
// are POSTed; the server's messages come back as "message" events on that
// stream. The endpoint must be on the stream's own origin.
//
// With an OAuth provider, each request carries its access token, and a 401
// runs the OAuth flow once before the request is made again.
#include "llm/detail/Wakeup.h"
#include "llm/mcp/HttpTransportOptions.h"
#include "llm/mcp/Transport.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace llm::mcp {

class SseTransport : public QObject, public Transport
{
    Q_OBJECT
public:
    // Throws ClientError (Config) for an address that is not http(s).
    SseTransport(const QString& url, HttpTransportOptions options = {});
    ~SseTransport() override;

    // Opens the stream and waits (up to the options' time limit) for the
    // endpoint event.
    QCoro::Task<void> start() override;
    QCoro::Task<void> send(JsonRpcMessage message) override;
    QCoro::Task<void> close() override;

    const QUrl& url() const { return m_url; }
    // Where messages go; empty before start() succeeded.
    const QUrl& endpoint() const { return m_endpoint; }

private:
    static QCoro::Task<void> readStream(QPointer<SseTransport> self, std::shared_ptr<QNetworkAccessManager> nam,
                                        QNetworkReply* reply);
    QNetworkRequest request(const QUrl& url, const std::optional<QString>& token) const;
    void handleEvent(const QByteArray& type, const QByteArray& data);
    void streamEnded(const QString& reason);

    QUrl m_url;
    HttpTransportOptions m_options;
    std::shared_ptr<QNetworkAccessManager> m_nam;
    QUrl m_endpoint;
    QString m_endpointError;
    QPointer<QNetworkReply> m_stream;
    llm::detail::Wakeup* m_startWake = nullptr; // start() waiting for the endpoint
    QList<QPointer<QNetworkReply>> m_posts;
    bool m_started = false;
    bool m_connected = false;
    bool m_streamOver = false;
    QString m_streamEndReason;
    bool m_closed = false;
};

} // namespace llm::mcp
