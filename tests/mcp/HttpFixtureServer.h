#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the remote-transport tests: each
// request goes to a handler that answers at once or keeps the connection
// as an event stream to write to later. Every request is recorded.
//
//   HttpFixtureServer server;
//   server.handler = [](const HttpFixtureServer::Request& r, HttpFixtureServer::Exchange& x) {
//       x.respond(200, {{"Content-Type", "application/json"}}, R"({"ok":true})");
//   };
//   ASSERT_TRUE(server.listen());
//   server.url("/mcp");  server.requests();
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

class HttpFixtureServer : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray path;  // without the query
        QByteArray query; // without "?"
        Headers headers;
        QByteArray body;
        QJsonObject json; // the body, when it is a JSON object

        QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
        bool hasHeader(const QByteArray& name) const;
    };

    // One request's connection.
    class Exchange {
    public:
        // A whole answer; the connection closes after it.
        void respond(int status, const Headers& headers = {}, const QByteArray& body = {});
        // Starts an answer whose body goes on until end().
        void startStream(int status, const Headers& headers = {});
        void write(const QByteArray& bytes);
        void end();
        bool isOpen() const;

    private:
        friend class HttpFixtureServer;
        QPointer<QTcpSocket> m_socket;
        bool m_chunked = false;
    };

    using Handler = std::function<void(const Request&, const std::shared_ptr<Exchange>&)>;

    explicit HttpFixtureServer(QObject* parent = nullptr);
    ~HttpFixtureServer() override;

    bool listen();
    quint16 port() const;
    QUrl url(const QString& path) const;

    Handler handler;
    const QList<Request>& requests() const { return m_requests; }
    QList<Request> requests(const QByteArray& method) const;

    // A JSON body with Content-Type application/json.
    static void respondJson(Exchange& exchange, int status, const QJsonObject& body, const Headers& extra = {});

private:
    void accept();
    void read(QTcpSocket* socket);

    std::unique_ptr<QTcpServer> m_server;
    QList<Request> m_requests;
};
