/*
 * Receives the server's messages over one long GET event stream and sends the client's messages as
 * separate POSTs. start() opens the stream, hands it to the detached readStream() and waits until
 * handleEvent() has stored the endpoint that the server names; only then does send() work. When
 * the stream ends, streamEnded() either lets start() throw or, once connected, reports through the
 * callbacks. The transport may be closed or destroyed while a coroutine is suspended, so the
 * coroutines hold a QPointer to it and test that and m_closed before touching members again.
 */
#include "llm/mcp/SseTransport.h"

#include "llm/SseParser.h"
#include "llm/detail/Http.h"
#include "llm/detail/Log.h"
#include "llm/mcp/StreamableHttpTransport.h"
#include "llm/mcp/detail/HttpSupport.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <deque>

namespace llm::mcp {

using detail::ReplyPtr;

namespace {

// An origin without a written port gives -1, so it does not match one that spells out its default
// port, such as 443.
bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

// Collects at most limit bytes, asking for no more than what is left: with a limit of 65536 and
// 60000 read, the next read takes up to 5536. Returns what it has if the reply finishes or is
// deleted first.
QCoro::Task<QByteArray> readSome(QNetworkReply* reply, qsizetype limit)
{
    QPointer<QNetworkReply> watched(reply);
    llm::detail::Wakeup wake;
    wake.watch(reply, &QNetworkReply::readyRead);
    wake.watch(reply, &QNetworkReply::finished);
    QByteArray body;
    while (watched && body.size() < limit) {
        if (watched->bytesAvailable() > 0) {
            body += watched->read(limit - body.size());
            continue;
        }
        if (watched->isFinished())
            break;
        co_await wake.wait();
    }
    co_return body;
}

} // namespace

SseTransport::SseTransport(const QString& url, HttpTransportOptions options)
    : m_url(checkedServerUrl(url))
    , m_options(std::move(options))
    , m_nam(llm::detail::makeNetworkAccessManager())
{
}

SseTransport::~SseTransport()
{
    // Set before the aborts, because a coroutine they wake can still find its QPointer valid
    // during this destructor; the flag is what stops it.
    m_closed = true;
    detail::abortReply(m_stream);
    // The list is emptied before the loop, so nothing that runs during an abort can change the
    // list being walked.
    for (const QPointer<QNetworkReply>& reply : std::exchange(m_posts, {})) {
        detail::abortReply(reply);
    }
}

QNetworkRequest SseTransport::request(const QUrl& url, const std::optional<QString>& token) const
{
    QNetworkRequest request = detail::makeRequest(url, m_options.headers);
    // Set after the configured headers, so that the token replaces an Authorization header among
    // them.
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
}

QCoro::Task<void> SseTransport::start()
{
    QPointer<SseTransport> self(this);
    // The flag stays set when start() fails, so a transport gets one attempt and a new one is
    // needed to try again.
    if (m_started)
        throw ClientError(ClientError::Kind::Transport, QStringLiteral("Transport already started"));
    if (m_closed)
        throw ClientError::notConnected();
    m_started = true;
    // Copies held by the coroutine itself, so they stay valid if the transport is destroyed during
    // a wait.
    const std::shared_ptr<QNetworkAccessManager> nam = m_nam;
    const std::shared_ptr<oauth::OAuthClientProvider> provider = m_options.authProvider;
    const std::chrono::milliseconds limit = m_options.timeLimit;
    const QString seconds = QString::number(double(limit.count()) / 1000.0);

    // Kept outside the loop so that it carries over from one round to the next. Each round asks
    // for the token again and opens a new request.
    detail::AuthorizationAttempts authorization;
    for (;;) {
        QCoro::Task<std::optional<QString>> loading = detail::accessToken(provider);
        const std::optional<QString> token = co_await loading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        QNetworkRequest request = self->request(self->m_url, token);
        request.setRawHeader("Accept", "text/event-stream");
        request.setRawHeader("Cache-Control", "no-cache");
        ReplyPtr reply(nam->get(request));
        detail::limitReadBuffer(reply.get());
        // Lets close() and the destructor abort the request while this coroutine waits for its
        // head.
        self->m_stream = reply.get();
        QCoro::Task<bool> heading = detail::waitForHead(reply.get(), limit);
        const bool inTime = co_await heading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (!inTime)
            throw ClientError(ClientError::Kind::Timeout,
                              QStringLiteral("The server did not open its event stream within %1 seconds").arg(seconds));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Without an HTTP response the attribute is missing and converts to 0, which means the
        // request failed below HTTP.
        if (status == 0)
            throw detail::networkFailure(reply.get());
        QCoro::Task<bool> authorizing =
            detail::authorizeAfterRefusal(provider, reply.get(), self->m_url, {}, nam, &authorization);
        const bool again = co_await authorizing;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (again)
            continue;
        // Only the first 64 KiB of the body are read for the error text, however much the server
        // sends.
        if (status < 200 || status >= 300) {
            QCoro::Task<QByteArray> reading = readSome(reply.get(), 64 * 1024);
            const QByteArray body = co_await reading;
            throw ClientError(status == 401 || status == 403 ? ClientError::Kind::Authorization
                                                             : ClientError::Kind::Transport,
                              detail::httpFailureText(status, body));
        }
        if (detail::mediaType(reply.get()) != "text/event-stream")
            throw ClientError(ClientError::Kind::Protocol, QStringLiteral("The server's answer is not an event stream"));
        // Ownership of the reply passes to readStream(), whose task is dropped on purpose and runs
        // on by itself. It runs at once up to its first wait, so the endpoint may already be known
        // when it returns.
        readStream(self, nam, reply.release());
        break;
    }

    // The first event names the endpoint.
    llm::detail::Wakeup wake;
    QTimer timer;
    // The first event gets a full time limit of its own, counted from here and not from the
    // request.
    timer.setSingleShot(true);
    wake.watch(&timer, &QTimer::timeout);
    timer.start(limit);
    // Points at a local of this coroutine, so it has to be cleared before the function is left, by
    // whatever way.
    self->m_startWake = &wake;
    while (self && !self->m_closed && self->m_endpoint.isEmpty() && self->m_endpointError.isEmpty()
           && !self->m_streamOver && timer.isActive())
        co_await wake.wait();
    if (self)
        self->m_startWake = nullptr;
    if (!self || self->m_closed)
        throw ClientError::closed();
    if (!self->m_endpointError.isEmpty())
        throw ClientError(ClientError::Kind::Protocol, self->m_endpointError);
    if (self->m_endpoint.isEmpty())
        throw ClientError(self->m_streamOver ? ClientError::Kind::Closed : ClientError::Kind::Timeout,
                          self->m_streamOver
                              ? QStringLiteral("The server closed the event stream before naming its message endpoint")
                              : QStringLiteral("The server named no message endpoint within %1 seconds").arg(seconds));
    // The stream may have ended already after naming the endpoint.
    if (self->m_streamOver)
        throw ClientError(ClientError::Kind::Closed, self->m_streamEndReason);
    // From here on send() is allowed, and the end of the stream is reported through onerror and
    // onclose.
    self->m_connected = true;
    qCDebug(llm::detail::lcLlm).noquote() << "mcp sse transport connected url=" << llm::detail::redactedUrl(self->m_url);
}

// Handles one event in the order received. An event without a type counts as "message"; types
// other than that and "endpoint" are dropped.
void SseTransport::handleEvent(const QByteArray& type, const QByteArray& data)
{
    if (type == "endpoint") {
        // The first endpoint event is final, even one that was refused; later ones cannot redirect
        // the messages.
        if (!m_endpoint.isEmpty() || !m_endpointError.isEmpty())
            return;
        // The server may name a relative path: "/messages?id=1" resolves against the host of
        // m_url.
        const QUrl endpoint = m_url.resolved(QUrl(QString::fromUtf8(data.trimmed())));
        // Messages carry the same headers and token as the stream: they go
        // nowhere else.
        if (!endpoint.isValid() || !sameOrigin(endpoint, m_url))
            m_endpointError = QStringLiteral("The server named a message endpoint on another origin");
        else
            m_endpoint = endpoint;
        if (m_startWake)
            m_startWake->wake();
        return;
    }
    // Events without data prime a stream for resumption; they carry nothing.
    if ((!type.isEmpty() && type != "message") || data.trimmed().isEmpty())
        return;
    const std::optional<JsonRpcMessage> message = JsonRpcMessage::parse(data);
    if (!message) {
        // One unreadable event is reported and skipped; the stream stays open.
        if (onerror)
            onerror(ClientError(ClientError::Kind::Protocol, QStringLiteral("The server sent an event that is not JSON-RPC")));
        return;
    }
    // m_connected is not required, so a message that directly follows the endpoint event is
    // delivered even before start() has returned.
    if (!m_closed && onmessage)
        onmessage(*message);
}

void SseTransport::streamEnded(const QString& reason)
{
    // Recorded before the wake, since start() reads both fields to choose its exception.
    m_streamOver = true;
    m_streamEndReason = reason;
    if (m_startWake)
        m_startWake->wake();
    if (m_closed || !m_connected)
        return;
    // Cleared before the callbacks, so a send() from inside them fails with notConnected().
    m_connected = false;
    // The onerror handler may destroy the transport, so onclose is looked up only if it still
    // exists.
    QPointer<SseTransport> self(this);
    if (onerror)
        onerror(ClientError(ClientError::Kind::Closed, reason));
    if (self && onclose)
        onclose();
}

// Owns the reply and reads it to its end, feeding the parser and passing on the finished events.
// It ends without a report if the transport has been closed or destroyed.
QCoro::Task<void> SseTransport::readStream(QPointer<SseTransport> self, std::shared_ptr<QNetworkAccessManager> nam,
                                           QNetworkReply* raw)
{
    ReplyPtr reply(raw);
    llm::detail::Wakeup wake;
    wake.watch(raw, &QNetworkReply::readyRead);
    wake.watch(raw, &QNetworkReply::finished);
    // The parser's callback only copies events into this queue; they are handled after feed() has
    // returned, not in the middle of parsing.
    std::deque<std::pair<QByteArray, QByteArray>> events;
    SseParser parser(
        [&](const SseEvent& event) {
            if (event.hasData)
                events.emplace_back(event.type.toByteArray(), event.data.toByteArray());
        },
        self ? self->m_options.maxMessageBytes : 0);
    bool overflow = false;
    for (;;) {
        if (!self || self->m_closed)
            co_return;
        // Waiting data is read before the finished state is looked at, so events that arrive
        // together with the end of the stream are not lost.
        if (raw->bytesAvailable() > 0) {
            if (!parser.feed(raw->read(detail::readBufferBytes))) {
                // Nothing more of it is read: the transfer ends here.
                overflow = true;
                detail::abortReply(raw);
                break;
            }
            // A handler may close or destroy the transport, so both are tested before each event
            // and the rest are then dropped.
            while (!events.empty() && self && !self->m_closed) {
                // Moved out before pop_front(), which destroys the queue's own element.
                const auto [type, data] = std::move(events.front());
                events.pop_front();
                self->handleEvent(type, data);
            }
            continue;
        }
        if (raw->isFinished())
            break;
        co_await wake.wait();
    }
    // close() calls onclose itself, so a stream it aborted must not be reported a second time
    // here.
    if (!self || self->m_closed)
        co_return;
    QString reason = QStringLiteral("The server closed the event stream");
    // Overflow comes first because the abort above leaves an error on the reply too, which would
    // hide the real reason. Qt numbers connection and proxy errors below 200 and content errors
    // from 201, so only the former replace the plain text.
    if (overflow)
        reason = detail::tooLargeText(self->m_options.maxMessageBytes);
    else if (raw->error() != QNetworkReply::NoError && int(raw->error()) < 200)
        reason = detail::networkFailure(raw).description();
    self->streamEnded(reason);
    // Held only to keep the manager, which is the reply's parent, alive while the stream is read.
    Q_UNUSED(nam);
}

// Completes once the server has accepted the POST, not when it has answered. Throws ClientError if
// the transport is not connected, the POST fails or the time limit passes.
QCoro::Task<void> SseTransport::send(JsonRpcMessage message)
{
    QPointer<SseTransport> self(this);
    if (!m_connected || m_closed)
        throw ClientError::notConnected();
    const std::shared_ptr<QNetworkAccessManager> nam = m_nam;
    const std::shared_ptr<oauth::OAuthClientProvider> provider = m_options.authProvider;
    // Serialised once; a repeat after authorization posts the same bytes.
    const QByteArray body = message.toCompactJson();
    const std::chrono::milliseconds limit = m_options.timeLimit;
    detail::AuthorizationAttempts authorization;
    for (;;) {
        QCoro::Task<std::optional<QString>> loading = detail::accessToken(provider);
        const std::optional<QString> token = co_await loading;
        // The stream may have ended while the token was loading, so m_connected is tested again as
        // well.
        if (!self || self->m_closed || !self->m_connected)
            throw ClientError::closed();
        QNetworkRequest request = self->request(self->m_endpoint, token);
        request.setRawHeader("Content-Type", "application/json");
        ReplyPtr reply(nam->post(request, body));
        detail::limitReadBuffer(reply.get());
        // Replies already deleted have become null pointers; dropping them keeps the list from
        // growing with each message.
        self->m_posts.removeAll(QPointer<QNetworkReply>());
        self->m_posts.append(reply.get());
        // The answer comes over the stream: the POST itself is accepted at once.
        QCoro::Task<bool> heading = detail::waitForHead(reply.get(), limit);
        const bool inTime = co_await heading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (!inTime)
            throw ClientError(ClientError::Kind::Timeout,
                              QStringLiteral("The server did not accept the message within %1 seconds")
                                  .arg(double(limit.count()) / 1000.0));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0)
            throw detail::networkFailure(reply.get());
        // Authorization is asked for the server's URL, not for the endpoint the message was posted
        // to.
        QCoro::Task<bool> authorizing =
            detail::authorizeAfterRefusal(provider, reply.get(), self->m_url, {}, nam, &authorization);
        const bool again = co_await authorizing;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (again)
            continue;
        if (status < 200 || status >= 300) {
            QCoro::Task<QByteArray> reading = readSome(reply.get(), 64 * 1024);
            const QByteArray failure = co_await reading;
            throw ClientError(status == 401 || status == 403 ? ClientError::Kind::Authorization
                                                             : ClientError::Kind::Transport,
                              detail::httpFailureText(status, failure));
        }
        // Any 2xx status counts as accepted, and the body is left unread.
        co_return;
    }
}

// Repeated calls return at once without calling onclose again. It also works before start() has
// finished, which then throws closed().
QCoro::Task<void> SseTransport::close()
{
    if (m_closed)
        co_return;
    // Set before the aborts, so that readStream(), woken by them, returns without calling
    // streamEnded().
    m_closed = true;
    m_connected = false;
    detail::abortReply(m_stream);
    for (const QPointer<QNetworkReply>& reply : std::exchange(m_posts, {})) {
        detail::abortReply(reply);
    }
    // Comes last because the handler may release the transport; no member is used after it.
    if (onclose)
        onclose();
}

} // namespace llm::mcp
