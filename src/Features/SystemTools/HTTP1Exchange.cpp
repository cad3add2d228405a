/*
 * Performs one HTTP/1.x request over its own socket and hands the response on through callbacks as
 * it arrives. start() connects, send() writes the request, and each read is appended to m_input,
 * from which the state machine in parse() takes lines and body pieces. endOfHead() picks the
 * framing that decides where the body ends; onDisconnected() judges whether a closed connection
 * was that end. Success and failure both leave through finish(), while abort() ends the exchange
 * silently. Callbacks may abort, so m_over is looked at again after them.
 */
#include "Features/SystemTools/HTTP1Exchange.h"

#include "Core/Text/ControlCharacters.h"

#include <QSslSocket>
#include <QStringList>

namespace {

// Bounds how much of an unfinished line is kept while its line feed has not arrived.
constexpr qsizetype maxLine = 64 * 1024;
// Bounds the status line and header lines together; the count starts again with each status line,
// so an interim answer does not use up the room of the real one.
constexpr qsizetype maxHead = 256 * 1024;
// Once this much is unread the socket stops taking data from the network, so a fast server is
// slowed down instead of filling memory.
constexpr qint64 readBuffer = 256 * 1024;

// A piece of the response quoted in an error: short, hidden characters
// written out.
QString quoted(const QByteArray& bytes)
{
    // Latin-1 gives every byte a character, so even binary data can be quoted without a decoding
    // failure.
    return ControlCharacters::shownVisibly(QString::fromLatin1(bytes.left(40)));
}

QString framingError(const QString& what)
{
    return QStringLiteral("The response's framing is broken: %1").arg(what);
}

// Needed because toLongLong with base 16 also takes a sign or a "0x" prefix, neither of which
// belongs in a chunk size.
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

HTTP1Exchange::HTTP1Exchange(Request request, QObject* parent)
    : QObject(parent)
    , m_request(std::move(request))
{
}

HTTP1Exchange::~HTTP1Exchange()
{
    abort();
}

// Names compare without regard to case, and the first of several equal headers wins. A missing
// header gives an empty value.
QByteArray HTTP1Exchange::header(const QByteArray& name) const
{
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

void HTTP1Exchange::start()
{
    m_socket = new QSslSocket(this);
    m_socket->setReadBufferSize(readBuffer);
    const bool secure = m_request.url.scheme() == QLatin1String("https");
    // For https the request waits for encrypted, not connected; sending earlier would be before
    // the TLS handshake is done.
    connect(m_socket, secure ? &QSslSocket::encrypted : &QSslSocket::connected, this, [this] { send(); });
    connect(m_socket, &QSslSocket::readyRead, this, [this] { readAvailable(); });
    // Written bytes count as progress too, so a long upload is not mistaken for a stalled exchange
    // while nothing is being received.
    connect(m_socket, &QSslSocket::bytesWritten, this, [this] {
        if (!m_over && onProgress)
            onProgress();
    });
    connect(m_socket, &QSslSocket::disconnected, this, [this] { onDisconnected(); });
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            return; // the end of the response, or not: onDisconnected tells
        fail(Failure::transport, m_socket->errorString());
    });
    // The errors are never ignored, so a bad certificate ends the exchange before send() runs.
    // Failing here keeps the individual reasons; finish() disconnects the socket's signals, so a
    // later, more general error can't replace them.
    connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& error : errors)
            texts << error.errorString();
        fail(Failure::transport, QStringLiteral("The server's certificate was refused: %1").arg(texts.join(QStringLiteral("; "))));
    });
    const QString host = m_request.url.host();
    if (secure)
        m_socket->connectToHostEncrypted(host, quint16(m_request.url.port(443)));
    else
        m_socket->connectToHost(host, quint16(m_request.url.port(80)));
}

// The signals are disconnected first because aborting the socket can emit disconnected, which
// would otherwise run onDisconnected(). onFinished is not called. Calling it twice, or before
// start(), does no harm.
void HTTP1Exchange::abort()
{
    m_over = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HTTP1Exchange::send()
{
    if (m_over)
        return;
    const QUrl& url = m_request.url;
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl returns an IPv6 address without brackets; "::1" becomes "[::1]" so that its colons
    // can't be confused with the one before a port.
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool secure = url.scheme() == QLatin1String("https");
    // Only a port that is not the scheme's default is named: https on 8443 gives "host:8443",
    // https on 443 just "host", and http on 443 "host:443".
    if (url.port() != -1 && url.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    QByteArray head = m_request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool hasAgent = false;
    bool hasAuthorization = false;
    for (const Header& header : m_request.headers) {
        head += header.first + ": " + header.second + "\r\n";
        hasAgent = hasAgent || header.first.compare("User-Agent", Qt::CaseInsensitive) == 0;
        hasAuthorization = hasAuthorization || header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
    }
    // As Qt's network layer sent: some services refuse a request without.
    if (!hasAgent)
        head += "User-Agent: Mozilla/5.0\r\n";
    // An Authorization header set by the caller wins over a user name in the URL. The parts are
    // decoded first, since the encoding belongs to the URL and not to the credentials.
    if (!hasAuthorization && !url.userName().isEmpty())
        head += "Authorization: Basic "
                + (url.userName(QUrl::FullyDecoded) + u':' + url.password(QUrl::FullyDecoded)).toUtf8().toBase64()
                + "\r\n";
    // A POST, PUT or PATCH without a body still says "Content-Length: 0", so the server does not
    // have to guess whether one follows; a GET without a body sends no length.
    const bool bodyMethod = m_request.method == "POST" || m_request.method == "PUT" || m_request.method == "PATCH";
    if (!m_request.body.isEmpty() || bodyMethod)
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    // One connection serves one exchange, so nothing after the response has to be kept, and a body
    // without a stated length can end with the connection.
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
    if (!m_request.body.isEmpty())
        m_socket->write(m_request.body);
    m_state = State::statusLine;
    parse(); // an answer that came before the request was written
}

void HTTP1Exchange::readAvailable()
{
    if (m_over)
        return;
    m_input += m_socket->readAll();
    if (onProgress)
        onProgress();
    // onProgress may have aborted the exchange, hence the second look at m_over.
    if (!m_over)
        parse();
}

// Takes one line off m_input, ended by CR LF or a bare LF, and returns it without its ending. No
// value means either that more input is needed or that the exchange has failed; callers return in
// both cases, and m_over tells them apart.
std::optional<QByteArray> HTTP1Exchange::takeLine(qsizetype limit)
{
    const qsizetype end = m_input.indexOf('\n');
    if (end < 0) {
        if (m_input.size() > limit)
            fail(Failure::framing, framingError(QStringLiteral("a line of its head is too long.")));
        return std::nullopt;
    }
    QByteArray line = m_input.left(end);
    m_input.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool HTTP1Exchange::parseStatusLine(const QByteArray& line)
{
    // "HTTP/1.1 200 OK"
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line.at(8) != ' ') {
        fail(Failure::notHTTP, QStringLiteral("The response was not an HTTP response."));
        return false;
    }
    bool number = false;
    const int status = line.mid(9, 3).toInt(&number);
    // Three characters that read as at least 100 must all be digits, so " 20" and "+20" fail here.
    // After them comes a space or nothing: "HTTP/1.1 200" passes, "HTTP/1.1 2000" does not.
    if (!number || status < 100 || status > 999 || (line.size() > 12 && line.at(12) != ' ')) {
        fail(Failure::notHTTP, QStringLiteral("The response was not an HTTP response."));
        return false;
    }
    m_status = status;
    // Drops the headers of an interim answer, so that only those of the final one remain.
    m_headers.clear();
    return true;
}

// Decides where the body ends; false when that can't be told.
bool HTTP1Exchange::endOfHead()
{
    // These responses have no body whatever their headers say: the answer to HEAD may announce the
    // length a GET would have had. Of the codes below 200 only 101 gets here.
    const bool noBody = m_request.method == "HEAD" || m_status == 204 || m_status == 304 || m_status < 200;
    QList<QByteArray> codings;
    QList<QByteArray> lengths;
    for (const Header& header : std::as_const(m_headers)) {
        const bool coding = header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0;
        const bool length = header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        if (!coding && !length)
            continue;
        // Repeated headers and comma-separated lists are treated alike. "5, 5" leaves one length,
        // while "5, 6" leaves two and is refused below.
        for (const QByteArray& piece : header.second.split(',')) {
            const QByteArray value = piece.trimmed();
            if (coding && !value.isEmpty())
                codings << value.toLower();
            else if (length && !lengths.contains(value))
                lengths << value;
        }
    }
    if (noBody) {
        m_framing = Framing::none;
    } else if (!codings.isEmpty()) {
        // Transfer-Encoding takes precedence over Content-Length. Only a final "chunked" marks the
        // end of the body: "gzip, chunked" is read in chunks, "chunked, gzip" until the connection
        // closes.
        m_framing = codings.last() == "chunked" ? Framing::chunked : Framing::untilClose;
    } else if (lengths.size() > 1) {
        fail(Failure::framing,
             framingError(QStringLiteral("it gives different Content-Length values (%1), so where its body ends can't "
                                         "be told.")
                              .arg(QString::fromLatin1(lengths.join(", ")))));
        return false;
    } else if (lengths.size() == 1) {
        bool number = false;
        const qint64 length = lengths.first().toLongLong(&number);
        if (number && length >= 0) {
            m_framing = Framing::length;
            m_remaining = m_announced = length;
        } else {
            m_framing = Framing::untilClose; // as other readers take it
        }
    } else {
        m_framing = Framing::untilClose;
    }
    return true;
}

// Runs until the input is used up or the exchange is over. Each state either consumes something
// and loops, or returns and leaves m_input for the next read, so a response may be split at any
// byte. While connecting, input is only collected.
void HTTP1Exchange::parse()
{
    while (!m_over) {
        switch (m_state) {
        case State::connecting:
        case State::done:
            return;
        case State::statusLine: {
            const std::optional<QByteArray> line = takeLine(maxLine);
            if (!line)
                return;
            if (line->isEmpty() && m_status == 0)
                continue; // a stray line end before the answer
            if (!parseStatusLine(*line))
                return;
            m_headBytes = line->size();
            m_state = State::headers;
            break;
        }
        case State::headers: {
            const std::optional<QByteArray> line = takeLine(maxLine);
            if (!line)
                return;
            m_headBytes += line->size();
            if (m_headBytes > maxHead) {
                fail(Failure::framing, framingError(QStringLiteral("its head is too long.")));
                return;
            }
            if (!line->isEmpty()) {
                if ((line->startsWith(' ') || line->startsWith('\t')) && !m_headers.isEmpty()) {
                    // The continuation joins the previous value with one space: "a" followed by "
                    // b" becomes "a b".
                    m_headers.last().second += ' ' + line->trimmed(); // a folded line
                    continue;
                }
                const qsizetype colon = line->indexOf(':');
                // Refuses a line with no colon and one whose name is empty.
                if (colon <= 0) {
                    fail(Failure::framing, framingError(QStringLiteral("\"%1\" is no header line.").arg(quoted(*line))));
                    return;
                }
                m_headers.append({line->left(colon).trimmed(), line->mid(colon + 1).trimmed()});
                continue;
            }
            // 101 is left out because no further HTTP answer follows it on this connection; it is
            // handled as a final answer without a body.
            if (m_status >= 100 && m_status < 200 && m_status != 101) {
                m_status = 0; // an interim answer: the real one follows
                m_state = State::statusLine;
                continue;
            }
            if (!endOfHead())
                return;
            if (onHead)
                onHead();
            if (m_over)
                return;
            // Must finish here: the body state waits for input, and an empty body brings none.
            if (m_framing == Framing::none || (m_framing == Framing::length && m_remaining == 0)) {
                finish();
                return;
            }
            m_state = m_framing == Framing::chunked ? State::chunkSize : State::body;
            break;
        }
        case State::body: {
            if (m_input.isEmpty())
                return;
            if (m_framing == Framing::untilClose) {
                deliver(m_input.size());
                continue;
            }
            // With 10 bytes remaining and 4 read, 4 are delivered and 6 remain. If 8 more arrive,
            // 6 are delivered and the exchange finishes, leaving the surplus unread.
            deliver(std::min<qint64>(m_remaining, m_input.size()));
            if (!m_over && m_remaining == 0)
                finish();
            continue;
        }
        case State::chunkSize: {
            const std::optional<QByteArray> line = takeLine(maxLine);
            if (!line)
                return;
            // "1a2b" or "1a2b;name=value": hexadecimal digits, nothing else.
            const QByteArray digits = line->left(line->indexOf(';') < 0 ? line->size() : line->indexOf(';')).trimmed();
            // Fifteen hexadecimal digits are 60 bits, so the value fits a qint64 without overflow.
            // "1a2b;name=value" gives 6699.
            bool valid = !digits.isEmpty() && digits.size() <= 15;
            for (const char c : digits)
                valid = valid && isHexDigit(c);
            if (!valid) {
                fail(Failure::framing, framingError(QStringLiteral("\"%1\" is no chunk size, so the rest of its body "
                                                                   "can't be read.")
                                                        .arg(quoted(*line))));
                return;
            }
            m_remaining = digits.toLongLong(nullptr, 16);
            m_state = m_remaining == 0 ? State::trailers : State::chunkData;
            break;
        }
        case State::chunkData: {
            if (m_input.isEmpty())
                return;
            deliver(std::min<qint64>(m_remaining, m_input.size()));
            if (!m_over && m_remaining == 0)
                m_state = State::chunkEnd;
            continue;
        }
        case State::chunkEnd: {
            // A lone CR may be the first half of a CR LF split between two reads, so it waits for
            // the next byte.
            if (m_input.isEmpty() || (m_input.size() == 1 && m_input.at(0) == '\r'))
                return;
            if (m_input.startsWith("\r\n"))
                m_input.remove(0, 2);
            else if (m_input.startsWith('\n'))
                m_input.remove(0, 1);
            else {
                fail(Failure::framing,
                     framingError(QStringLiteral("a chunk does not end where its size says, so the rest of its body "
                                                 "can't be read.")));
                return;
            }
            m_state = State::chunkSize;
            break;
        }
        // Trailer lines are read and dropped, not added to m_headers; the empty line after them
        // ends the response.
        case State::trailers: {
            const std::optional<QByteArray> line = takeLine(maxLine);
            if (!line)
                return;
            if (line->isEmpty())
                finish();
            break;
        }
        }
    }
}

// The piece leaves m_input and the count is updated before onBody runs, so the state is consistent
// if the handler aborts. Without a known length m_remaining is left alone.
void HTTP1Exchange::deliver(qint64 count)
{
    if (count <= 0)
        return;
    const QByteArray piece = m_input.left(qsizetype(count));
    m_input.remove(0, qsizetype(count));
    if (m_framing != Framing::untilClose)
        m_remaining -= count;
    if (onBody)
        onBody(piece);
}

void HTTP1Exchange::onDisconnected()
{
    if (m_over)
        return;
    // Bytes may still wait in the socket when it closes; they are parsed first, as they can
    // complete the response. Only what is still unfinished after that is judged below.
    m_input += m_socket->readAll();
    parse();
    if (m_over)
        return;
    if (m_state == State::body && m_framing == Framing::untilClose) {
        finish();
    } else if (m_state == State::body && m_framing == Framing::length) {
        // With 100 bytes announced and 40 remaining, this reports 60 of the 100.
        fail(Failure::framing, QStringLiteral("The connection closed after %1 of the %2 bytes of body the response "
                                              "announced.")
                                   .arg(m_announced - m_remaining)
                                   .arg(m_announced));
    } else if (m_state == State::statusLine && m_status == 0) {
        fail(Failure::transport, QStringLiteral("The server closed the connection without answering."));
    } else if (m_state == State::statusLine || m_state == State::headers) {
        fail(Failure::framing, framingError(QStringLiteral("the connection closed in the middle of its head.")));
    } else {
        fail(Failure::framing,
             framingError(QStringLiteral("the connection closed in the middle of its chunked body.")));
    }
}

// m_over is set before onFinished, so the callback runs at most once. The handler must not delete
// this object directly: parse() can still read m_over after finish() returns.
void HTTP1Exchange::finish()
{
    if (m_over)
        return;
    m_state = State::done;
    m_over = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    if (onFinished)
        onFinished();
}

// The first failure stands; later ones return early. Failure and text are stored before finish()
// so that onFinished can already read them.
void HTTP1Exchange::fail(Failure failure, const QString& text)
{
    if (m_over)
        return;
    m_failure = failure;
    m_error = text;
    finish();
}
