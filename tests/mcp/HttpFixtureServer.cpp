/*
 * Accepts connections on a loopback port, reads one HTTP request from each, records it and hands
 * it to the handler together with an Exchange that stands for the connection. read() runs again
 * whenever bytes arrive and does nothing lasting but buffer them until head and body are complete.
 * The handler may answer at once with respond(), or keep the Exchange and use startStream(),
 * write() and end() over time. All of this is driven by socket signals, so the thread that owns
 * the server has to keep its event loop running. Each answer closes its connection.
 */
#include "HttpFixtureServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// The words are for people reading the exchange; clients go by the number. A status not listed
// gets a filler, so tests may use any number.
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Leaves the head open on purpose: the caller adds the header that says how the body is delimited,
// and then the blank line that ends the head.
QByteArray head(int status, const HttpFixtureServer::Headers& headers)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "Connection: close\r\n";
    return text;
}

} // namespace

// If a header was sent more than once, the first one counts.
QByteArray HttpFixtureServer::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Tells a header that is absent from one sent with an empty value, which header() can't do.
bool HttpFixtureServer::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void HttpFixtureServer::Exchange::respond(int status, const Headers& headers, const QByteArray& body)
{
    // The pointer turns null once the socket is deleted, so answering a client that has already
    // gone does nothing.
    if (!m_socket)
        return;
    m_socket->write(head(status, headers) + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Qt closes the connection only after the bytes still waiting have been written, so the answer
    // isn't cut off.
    m_socket->disconnectFromHost();
}

void HttpFixtureServer::Exchange::startStream(int status, const Headers& headers)
{
    if (!m_socket)
        return;
    // Chunked, as servers stream: the end of the body is marked, not only
    // the end of the connection.
    m_socket->write(head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
    // Sends the head right away, so the client knows that the stream has begun before any event
    // exists.
    m_socket->flush();
    m_chunked = true;
}

void HttpFixtureServer::Exchange::write(const QByteArray& bytes)
{
    // An empty chunk has the length 0, which would mark the end of the body, so empty writes are
    // dropped.
    if (!m_socket || bytes.isEmpty())
        return;
    // A chunk is its length in hexadecimal, the bytes and a line break: 26 bytes go out as "1a",
    // line break, bytes, line break.
    m_socket->write(m_chunked ? QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n" : bytes);
    m_socket->flush();
}

void HttpFixtureServer::Exchange::end()
{
    if (!m_socket)
        return;
    if (m_chunked)
        m_socket->write("0\r\n\r\n");
    // Calling end() again while the socket is still closing then writes no second end mark.
    m_chunked = false;
    m_socket->disconnectFromHost();
}

bool HttpFixtureServer::Exchange::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

HttpFixtureServer::HttpFixtureServer(QObject* parent)
    : QObject(parent)
    , m_server(std::make_unique<QTcpServer>())
{
    connect(m_server.get(), &QTcpServer::newConnection, this, &HttpFixtureServer::accept);
}

// Defined here because unique_ptr needs the complete QTcpServer to delete it, and the header only
// declares that class.
HttpFixtureServer::~HttpFixtureServer() = default;

bool HttpFixtureServer::listen()
{
    // Port 0 lets the system choose a free one, so tests can run side by side. port() and url()
    // are therefore useful only after this succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpFixtureServer::port() const
{
    return m_server->serverPort();
}

QUrl HttpFixtureServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

QList<HttpFixtureServer::Request> HttpFixtureServer::requests(const QByteArray& method) const
{
    QList<Request> matching;
    for (const Request& request : m_requests) {
        if (request.method == method)
            matching << request;
    }
    return matching;
}

void HttpFixtureServer::respondJson(Exchange& exchange, int status, const QJsonObject& body, const Headers& extra)
{
    Headers headers = extra;
    // Appended without looking for an existing one, so `extra` should not name a Content-Type
    // itself.
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    exchange.respond(status, headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void HttpFixtureServer::accept()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        // Deleting the socket is also what clears the pointer in its Exchange.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpFixtureServer::read(QTcpSocket* socket)
{
    // The whole request is buffered in the socket's property until it is in.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    // The request was already handed over. Whatever the client sends after it is buffered but
    // never parsed.
    if (socket->property("handled").toBool())
        return;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Request request;
    // Lines are split at the line feed, and trimming each one later removes the carriage return.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // "POST /mcp?a=1 HTTP/1.1" gives the method POST, the path /mcp and the query a=1. value()
    // gives an empty part where a malformed line is too short.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    const QByteArray target = first.value(1);
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QByteArray() : target.mid(question + 1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    // The 4 is the blank line between head and body. With a head of 100 bytes and a Content-Length
    // of 20, parsing waits for 124 bytes and starts over from the first line at the next arrival.
    if (buffer.size() < end + 4 + length)
        return;
    request.body = buffer.mid(end + 4, length);
    request.json = QJsonDocument::fromJson(request.body).object();
    // Set before the handler runs, so that bytes arriving while it works can't hand the same
    // request over twice.
    socket->setProperty("handled", true);
    m_requests.append(request);
    // Shared, so a handler can keep it beyond its own return and write later. If it doesn't, the
    // Exchange goes away but the socket stays until it is closed.
    auto exchange = std::make_shared<Exchange>();
    exchange->m_socket = socket;
    if (handler)
        handler(request, exchange);
    else
        exchange->respond(404);
}
