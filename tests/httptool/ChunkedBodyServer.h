#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

// A loopback HTTP server on a thread of its own for bodies of any size: it
// answers every request with `body` sent `repeat` times in chunked transfer
// coding, with blocking writes, so it never holds more than the socket does
// and stops when the client goes away. The thread of the test pays nothing
// for it.
class ChunkedBodyServer {
public:
    // `headers`: extra header lines, each ending in "\r\n"; `prefix` goes
    // once before the repeated body.
    ChunkedBodyServer(QByteArray headers, QByteArray body, qint64 repeat, QByteArray prefix = {});
    ~ChunkedBodyServer();
    ChunkedBodyServer(const ChunkedBodyServer&) = delete;
    ChunkedBodyServer& operator=(const ChunkedBodyServer&) = delete;

    bool listening() const { return m_port != 0; }
    QString url(const QString& path) const; // http://127.0.0.1:<port><path>
    // Body bytes handed to the socket so far (chunk framing not counted).
    qint64 bodyBytesSent() const { return m_sent.load(); }

private:
    void serve();
    void answer(int connection);

    QByteArray m_headers;
    QByteArray m_body;
    QByteArray m_prefix;
    qint64 m_repeat;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
