/*
 * Serves scripted event-stream answers from a QTcpServer on a private thread while the caller
 * decides on another thread what is sent and when. The public calls post lambdas to d, which lives
 * on the server thread, so they run there in call order and the socket state needs no lock.
 * m_pendingWrites rises on the caller's side as work is queued and falls on the server thread once
 * it is done; ending an answer waits on that count. Write only after a request has arrived,
 * because bytes without a current socket are dropped.
 */
#include "StreamingSseServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

struct StreamingSseServer::Impl : QObject {
    QTcpServer* server = nullptr;
    QPointer<QTcpSocket> current;
    bool headersSent = false;
    StreamingSseServer* owner = nullptr;
    QByteArray sideBodyPart;
    QByteArray sideEvents;

    // Must run on the server thread, so that the QTcpServer and its sockets belong to it.
    void start()
    {
        server = new QTcpServer(this);
        server->listen(QHostAddress::LocalHost);
        connect(server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                // One buffer per connection, since a request may arrive over several readyRead
                // signals.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray headers = buffer->left(end).toLower();
                    const qsizetype at = headers.indexOf("content-length:");
                    // "content-length: 42" yields 42 from the text after the 15-character name. A
                    // missing header counts as an empty body.
                    const int length =
                        at < 0 ? 0 : headers.mid(at + 15, headers.indexOf('\r', at) - at - 15).trimmed().toInt();
                    if (buffer->size() < end + 4 + length)
                        return;
                    // Returns before touching current or the count, so an answer in progress
                    // carries on undisturbed. An empty sideBodyPart turns this off.
                    if (!sideBodyPart.isEmpty() && QByteArrayView(*buffer).sliced(end + 4).contains(sideBodyPart)) {
                        buffer->clear();
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
                        socket->write(sideEvents);
                        socket->disconnectFromHost();
                        return;
                    }
                    buffer->clear();
                    // The newest request takes over: later writes go to this socket and begin with
                    // fresh headers.
                    current = socket;
                    headersSent = false;
                    ++owner->m_requests;
                });
            }
        });
    }

    // After every write queued before it (paced writes included).
    void finishWhenDrained()
    {
        // The ending holds one count itself, so 1 means all else is written. Three paced pieces
        // plus finish() make 4, polled every 2 ms.
        if (owner->m_pendingWrites.load() > 1) {
            QTimer::singleShot(2, this, [this] { finishWhenDrained(); });
            return;
        }
        send(StreamingSseServer::finishEvents());
        if (current) {
            current->flush();
            current->disconnectFromHost();
        }
        --owner->m_pendingWrites;
    }

    // Ends like finishWhenDrained() but sends no finish events. If nothing was written before, the
    // client gets no headers either.
    void cutWhenDrained()
    {
        if (owner->m_pendingWrites.load() > 1) {
            QTimer::singleShot(2, this, [this] { cutWhenDrained(); });
            return;
        }
        if (current) {
            current->flush();
            current->disconnectFromHost();
        }
        --owner->m_pendingWrites;
    }

    void send(const QByteArray& bytes)
    {
        if (!current)
            return;
        if (!headersSent) {
            current->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
            headersSent = true;
        }
        current->write(bytes);
    }
};

StreamingSseServer::StreamingSseServer()
    : m_thread(new QThread)
    , d(new Impl)
{
    d->owner = this;
    d->moveToThread(m_thread);
    m_thread->start();
    // Blocks until the server listens, so the port can be read next; the thread must already be
    // running.
    QMetaObject::invokeMethod(d, [this] { d->start(); }, Qt::BlockingQueuedConnection);
    m_port = d->server->serverPort();
}

StreamingSseServer::~StreamingSseServer()
{
    // d is deleted on its own thread while the event loop still runs. Paced pieces still waiting
    // on timers go with it.
    QMetaObject::invokeMethod(d, [this] { delete d; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString StreamingSseServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(m_port);
}

bool StreamingSseServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Processing events lets a client on the calling thread send its request. The count is the
    // total since construction.
    while (m_requests.load() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return m_requests.load() >= count;
}

void StreamingSseServer::answerAtOnce(const QByteArray& bodyPart, const QByteArray& events)
{
    QMetaObject::invokeMethod(
        d,
        [this, bodyPart, events] {
            d->sideBodyPart = bodyPart;
            d->sideEvents = events;
        },
        Qt::BlockingQueuedConnection);
}

void StreamingSseServer::write(const QByteArray& bytes)
{
    // Counted before posting, so drained() is false as soon as this returns.
    ++m_pendingWrites;
    QMetaObject::invokeMethod(d, [this, bytes] {
        d->send(bytes);
        if (d->current)
            d->current->flush();
        --m_pendingWrites;
    });
}

void StreamingSseServer::writePaced(const QByteArray& events, int piece, int pauseMs)
{
    // Ten bytes with piece 4 and pauseMs 50 go out as 4, 4 and 2 bytes at 0, 50 and 100 ms. piece
    // must be above 0 or the loop never advances. A write() made meanwhile overtakes the pieces
    // still waiting.
    for (qsizetype at = 0, n = 0; at < events.size(); at += piece, ++n) {
        const QByteArray slice = events.mid(at, piece);
        ++m_pendingWrites;
        QMetaObject::invokeMethod(d, [this, slice, n, pauseMs] {
            // Precise: Qt lets a coarse timer (any of 2 s or more) fire up
            // to 5% early, which would send a later piece before this one.
            QTimer::singleShot(int(n) * pauseMs, Qt::PreciseTimer, d, [this, slice] {
                d->send(slice);
                --m_pendingWrites;
            });
        });
    }
}

void StreamingSseServer::finish()
{
    ++m_pendingWrites;
    QMetaObject::invokeMethod(d, [this] { d->finishWhenDrained(); });
}

void StreamingSseServer::cut()
{
    ++m_pendingWrites;
    QMetaObject::invokeMethod(d, [this] { d->cutWhenDrained(); });
}

QByteArray StreamingSseServer::textEvent(const QString& delta)
{
    const QJsonObject chunk{
        {QStringLiteral("id"), QStringLiteral("answer")},
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("model"), QStringLiteral("m")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), delta}}},
                                {QStringLiteral("finish_reason"), QJsonValue()}}}},
    };
    // Compact JSON has no line breaks, so the event stays on one data line and the blank line ends
    // it.
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray StreamingSseServer::textEvents(const QStringList& deltas)
{
    QByteArray out;
    for (const QString& delta : deltas)
        out += textEvent(delta);
    return out;
}

QByteArray StreamingSseServer::finishEvents()
{
    return QByteArrayLiteral("data: {\"id\":\"answer\",\"object\":\"chat.completion.chunk\",\"model\":\"m\","
                             "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                             "data: [DONE]\n\n");
}
