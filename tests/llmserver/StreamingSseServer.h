#pragma once
// StreamingSseServer: a loopback OpenAI-compatible server on a thread of its
// own, for answers of any size and speed. Each request is held open; the
// caller then writes the answer's events when it chooses (all at once, in
// batches, or paced), and ends it. Because the server runs on its own thread,
// the process's interface thread pays nothing for it: what the interface
// thread spends is Kelm's alone.
//
//   StreamingSseServer server;                       // listens on 127.0.0.1
//   ... point a provider at server.baseUrl(), send a request ...
//   server.waitForRequests(1);
//   server.write(StreamingSseServer::textEvents(deltas));
//   server.finish();
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QThread;

class StreamingSseServer {
public:
    StreamingSseServer();
    ~StreamingSseServer();

    quint16 port() const { return m_port; }
    QString baseUrl() const;
    int requestCount() const { return m_requests.load(); }
    // Spins the caller's event loop until that many requests came in.
    bool waitForRequests(int count, int timeoutMs = 10000) const;

    // Requests whose body holds `bodyPart` get `events` at once and are not
    // counted: a chat's title request, say, beside the answer being served.
    // Set before such a request comes.
    void answerAtOnce(const QByteArray& bodyPart, const QByteArray& events);

    // To the newest request: the first write sends the headers with it.
    void write(const QByteArray& bytes);
    // Writes `events` in pieces of `piece` bytes, `pauseMs` apart (on the
    // server's thread; returns at once).
    void writePaced(const QByteArray& events, int piece, int pauseMs);
    // Sends the end of the stream and closes the connection.
    void finish();
    // Closes the connection after what was written, without the end of the
    // stream: a server that cuts the answer off.
    void cut();
    // Whether everything written so far has left the server.
    bool drained() const { return m_pendingWrites.load() == 0; }

    // One chat-completions chunk per delta; a finish chunk; the end marker.
    static QByteArray textEvents(const QStringList& deltas);
    static QByteArray textEvent(const QString& delta);
    static QByteArray finishEvents();

private:
    struct Impl;
    QThread* m_thread;
    Impl* d;
    quint16 m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_pendingWrites{0};
};
