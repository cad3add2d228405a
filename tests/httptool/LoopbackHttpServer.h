#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A plain HTTP/1.1 server on 127.0.0.1 for tests: each request is recorded
// and answered by the handler (one response per connection, then close).
class LoopbackHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
    };
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added
        QByteArray body;
        bool stall = false;         // read the request, never answer
        bool stallAfterHead = false; // send the head and part of the body, then nothing
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHttpServer(Handler handler, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    bool listen();
    QString url(const QString& path) const; // http://127.0.0.1:<port><path>
    const QList<Request>& requests() const { return m_requests; }

private:
    void onReadyRead(QTcpSocket* socket);

    Handler m_handler;
    QTcpServer* m_server;
    QList<Request> m_requests;
};
