/*
 * Serves HTTP responses with blocking socket calls on one worker thread, one connection at a time.
 * The constructor binds a loopback port and starts the thread only when every socket step has
 * worked, so a zero port means nobody is serving. The thread reads up to the end of the request
 * head, then writes the response head, the optional prefix and the repeated body in chunks. An
 * atomic stop flag, looked at between socket calls that wait at most 200 ms, lets the destructor
 * join the thread even when a client has stopped reading.
 */
#include "ChunkedBodyServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Sends all of `bytes`; false when the client went away or the server stops.
bool sendAll(int connection, const char* bytes, qsizetype size, const std::atomic<bool>& stopping)
{
    while (size > 0) {
        if (stopping.load())
            return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would end the
        // whole test process.
        const ssize_t written = ::send(connection, bytes, size_t(size), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue; // the send time-out: look at `stopping` again
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

} // namespace

ChunkedBodyServer::ChunkedBodyServer(QByteArray headers, QByteArray body, qint64 repeat, QByteArray prefix)
    : m_headers(std::move(headers))
    , m_body(std::move(body))
    , m_prefix(std::move(prefix))
    , m_repeat(repeat)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind(), so the system picks a free one, and getsockname() writes it
    // back into `address`.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

ChunkedBodyServer::~ChunkedBodyServer()
{
    // The flag is set before the wake-up, and the descriptor is closed only after the join, so its
    // number can't be reused while the thread still holds it.
    m_stopping = true;
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR); // wakes accept()
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QString ChunkedBodyServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void ChunkedBodyServer::serve()
{
    while (!m_stopping.load()) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        timeval wait{0, 200 * 1000};
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        answer(connection);
        ::close(connection);
    }
}

void ChunkedBodyServer::answer(int connection)
{
    QByteArray request;
    char buffer[4096];
    while (!request.contains("\r\n\r\n")) {
        if (m_stopping.load())
            return;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return;
        }
        request.append(buffer, got);
    }
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + m_headers + "\r\n";
    if (!sendAll(connection, head.constData(), head.size(), m_stopping))
        return;
    if (!m_prefix.isEmpty()) {
        // Chunk sizes are hexadecimal: a prefix of 26 bytes is announced as "1a".
        const QByteArray chunk = QByteArray::number(m_prefix.size(), 16) + "\r\n" + m_prefix + "\r\n";
        if (!sendAll(connection, chunk.constData(), chunk.size(), m_stopping))
            return;
    }
    constexpr qsizetype piece = 64 * 1024;
    for (qint64 round = 0; round < m_repeat; ++round) {
        for (qsizetype at = 0; at < m_body.size(); at += piece) {
            // The last piece may be shorter but is never empty, which matters because a chunk of
            // size 0 would end the body.
            const QByteArrayView chunk = QByteArrayView(m_body).sliced(at, std::min(piece, m_body.size() - at));
            const QByteArray size = QByteArray::number(chunk.size(), 16) + "\r\n";
            if (!sendAll(connection, size.constData(), size.size(), m_stopping)
                || !sendAll(connection, chunk.data(), chunk.size(), m_stopping)
                || !sendAll(connection, "\r\n", 2, m_stopping))
                return;
            m_sent += chunk.size();
        }
    }
    sendAll(connection, "0\r\n\r\n", 5, m_stopping);
}
