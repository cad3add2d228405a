/*
 * Answers HTTP requests on loopback from the archives that a test registered. Each connection
 * collects its request until the blank line, looks up the last part of the path and gets a 404 or
 * the body in timed pieces. It all runs on the event loop of the thread that owns the server, so a
 * test must keep that loop turning. Call listen() before baseUrl(), which needs the port.
 */
#include "ModelServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

ModelServer::ModelServer()
    : m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // The buffer belongs to one connection and is freed with its socket.
            auto* request = new QByteArray;
            connect(socket, &QObject::destroyed, [request] { delete request; });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
                *request += socket->readAll();
                const qsizetype end = request->indexOf("\r\n\r\n");
                // A request may arrive in parts; wait until the headers are complete.
                if (end < 0 || request->isEmpty())
                    return;
                ++m_requests;
                const QList<QByteArray> words = request->left(request->indexOf("\r\n")).split(' ');
                request->clear();
                const QString path = words.size() > 1 ? QString::fromUtf8(words[1]) : QString();
                const QString name = path.section(QLatin1Char('/'), -1);
                if (!m_entries.contains(name)) {
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                    return;
                }
                // A copy, so serving the name again doesn't disturb a transfer under way.
                const Entry entry = m_entries.value(name);
                QByteArray head = "HTTP/1.1 " + QByteArray::number(entry.status) + " OK\r\n";
                head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
                head += "Content-Length: " + QByteArray::number(entry.body.size()) + "\r\n\r\n";
                socket->write(head);
                // The length announced above is that of the whole body, so a cut here reads as an
                // interrupted download.
                const QByteArray body = entry.breakAfter >= 0 ? entry.body.left(entry.breakAfter) : entry.body;
                // In eight pieces, a few milliseconds apart: progress shows.
                const qsizetype piece = std::max<qsizetype>(1, body.size() / 8 + 1);
                auto offset = std::make_shared<qsizetype>(0);
                // A child of the socket, so it stops when the client goes away.
                auto* timer = new QTimer(socket);
                timer->setInterval(30);
                connect(timer, &QTimer::timeout, socket, [socket, body, piece, offset, timer] {
                    // Closes one tick after the last piece.
                    if (*offset >= body.size()) {
                        timer->stop();
                        socket->flush();
                        socket->disconnectFromHost();
                        return;
                    }
                    socket->write(body.mid(*offset, piece));
                    *offset += piece;
                });
                timer->start();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

ModelServer::~ModelServer() = default;

bool ModelServer::listen()
{
    // Port 0 lets the system pick a free one.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QUrl ModelServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/models").arg(m_server->serverPort()));
}
