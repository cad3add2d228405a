#include "llm/mcp/StreamableHttpTransport.h"

#include "llm/SseParser.h"
#include "llm/detail/Http.h"
#include "llm/detail/Log.h"
#include "llm/mcp/detail/HttpSupport.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QCoro/QCoroTimer>

#include <deque>

namespace llm::mcp {

using detail::ReplyPtr;

namespace {

QString secondsText(std::chrono::milliseconds limit)
{
    return QString::number(double(limit.count()) / 1000.0);
}

// A session id is visible ASCII; anything else is not repeated back.
bool isPlainToken(const QByteArray& value)
{
    return !value.isEmpty() && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The rest of a reply's body, at most `limit` bytes: none when it is longer
// or the connection failed.
QCoro::Task<std::optional<QByteArray>> readBody(QNetworkReply* reply, qsizetype limit)
{
    QPointer<QNetworkReply> watched(reply);
    llm::detail::Wakeup wake;
    wake.watch(reply, &QNetworkReply::readyRead);
    wake.watch(reply, &QNetworkReply::finished);
    QByteArray body;
    while (watched) {
        if (watched->bytesAvailable() > 0) {
            body += watched->read(limit + 1 - body.size());
            if (body.size() > limit)
                co_return std::nullopt;
            continue;
        }
        if (watched->isFinished())
            break;
        co_await wake.wait();
    }
    // Codes below 200 are failures of the connection; the others come with
    // an HTTP status whose body is still worth reading.
    if (!watched || (watched->error() != QNetworkReply::NoError && int(watched->error()) < 200))
        co_return std::nullopt;
    co_return body;
}

} // namespace

QUrl checkedServerUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        throw ClientError(ClientError::Kind::Config, QStringLiteral("Invalid MCP server URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Invalid MCP server URL %1: it must be an http or https address")
                              .arg(llm::detail::redactedUrl(url)));
    if (url.host().isEmpty())
        throw ClientError(ClientError::Kind::Config, QStringLiteral("Invalid MCP server URL"));
    return url;
}

StreamableHttpTransport::StreamableHttpTransport(const QString& url, HttpTransportOptions options)
    : m_url(checkedServerUrl(url))
    , m_options(std::move(options))
    , m_nam(llm::detail::makeNetworkAccessManager())
{
}

StreamableHttpTransport::~StreamableHttpTransport()
{
    m_closed = true;
    // The readers wake, find this transport gone and end.
    const auto open = std::exchange(m_open, {});
    for (const QPointer<QNetworkReply>& reply : open) {
        detail::abortReply(reply);
    }
}

QCoro::Task<void> StreamableHttpTransport::start()
{
    if (m_started)
        throw ClientError(ClientError::Kind::Transport, QStringLiteral("Transport already started"));
    if (m_closed)
        throw ClientError::notConnected();
    m_started = true;
    qCDebug(llm::detail::lcLlm).noquote() << "mcp http transport started url=" << llm::detail::redactedUrl(m_url);
    co_return;
}

QNetworkRequest StreamableHttpTransport::request(const std::optional<QString>& token) const
{
    QNetworkRequest request = detail::makeRequest(m_url, m_options.headers);
    if (!m_sessionId.isEmpty())
        request.setRawHeader("Mcp-Session-Id", m_sessionId.toLatin1());
    if (!m_protocolVersion.isEmpty())
        request.setRawHeader("MCP-Protocol-Version", m_protocolVersion.toUtf8());
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
}

void StreamableHttpTransport::track(QNetworkReply* reply)
{
    m_open.removeAll(QPointer<QNetworkReply>());
    m_open.append(reply);
}

void StreamableHttpTransport::deliver(const JsonRpcMessage& message)
{
    if (!m_closed && onmessage)
        onmessage(message);
}

void StreamableHttpTransport::sessionLost(const QString& sentSession)
{
    // A request of the old session answered after a new one began changes
    // nothing.
    if (m_sessionId != sentSession)
        return;
    m_sessionId.clear();
    // The new session's initialize goes out as the first one did.
    m_protocolVersion.clear();
    ++m_session;
    m_listening = false;
}

QCoro::Task<void> StreamableHttpTransport::send(JsonRpcMessage message)
{
    QPointer<StreamableHttpTransport> self(this);
    if (!m_started || m_closed)
        throw ClientError::notConnected();
    const std::shared_ptr<QNetworkAccessManager> nam = m_nam;
    const std::shared_ptr<oauth::OAuthClientProvider> provider = m_options.authProvider;
    const bool isRequest = message.kind == JsonRpcMessage::Kind::Request;
    const QByteArray body = message.toCompactJson();
    const std::chrono::milliseconds limit = m_options.timeLimit;
    const qsizetype maxBytes = m_options.maxMessageBytes;
    const bool initializing = message.method == QLatin1String("initialize");

    detail::AuthorizationAttempts authorization;
    for (;;) {
        QCoro::Task<std::optional<QString>> loading = detail::accessToken(provider);
        const std::optional<QString> token = co_await loading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        self->m_lastToken = token;
        const QString sentSession = self->m_sessionId;
        QNetworkRequest request = self->request(token);
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Accept", "application/json, text/event-stream");
        ReplyPtr reply(nam->post(request, body));
        detail::limitReadBuffer(reply.get());
        self->track(reply.get());

        // A request may take as long as its tool runs; the client keeps its
        // own time. Anything else is accepted at once or not at all.
        QCoro::Task<bool> heading =
            detail::waitForHead(reply.get(), isRequest ? std::nullopt : std::optional<std::chrono::milliseconds>(limit));
        const bool inTime = co_await heading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (!inTime)
            throw ClientError(ClientError::Kind::Timeout,
                              QStringLiteral("The server did not accept the message within %1 seconds")
                                  .arg(secondsText(limit)));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0)
            throw detail::networkFailure(reply.get());
        const QByteArray session = reply->rawHeader("Mcp-Session-Id");
        if (isPlainToken(session))
            self->m_sessionId = QString::fromLatin1(session);

        QCoro::Task<bool> authorizing =
            detail::authorizeAfterRefusal(provider, reply.get(), self->m_url, self->m_protocolVersion, nam, &authorization);
        const bool again = co_await authorizing;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (again)
            continue;
        const QString sessionEnded = QStringLiteral("The server ended the session (HTTP %1)").arg(status);
        if (status == 404 && !sentSession.isEmpty() && !initializing) {
            self->sessionLost(sentSession);
            throw ClientError(ClientError::Kind::SessionExpired, sessionEnded);
        }
        if (status < 200 || status >= 300) {
            QCoro::Task<std::optional<QByteArray>> reading = readBody(reply.get(), 64 * 1024);
            const std::optional<QByteArray> failure = co_await reading;
            if (!self || self->m_closed)
                throw ClientError::closed();
            // Some servers (the SDK's examples among them) answer a session
            // they don't know, after a restart, with 400 rather than 404.
            if (status == 400 && !sentSession.isEmpty() && !initializing
                && detail::namesUnknownSession(failure.value_or(QByteArray()))) {
                self->sessionLost(sentSession);
                throw ClientError(ClientError::Kind::SessionExpired, sessionEnded);
            }
            const bool refused = status == 401 || status == 403;
            throw ClientError(refused ? ClientError::Kind::Authorization : ClientError::Kind::Transport,
                              detail::httpFailureText(status, failure.value_or(QByteArray())));
        }

        if (!isRequest) {
            // Nothing answers a notification (or a response): the server
            // accepted it, and a body some servers send with 200 is no
            // message for the client.
            break;
        }
        if (detail::mediaType(reply.get()) == "text/event-stream") {
            // The answer, and whatever the server sends before it, arrive on
            // this stream; the message itself has been delivered.
            followAnswer(self, nam, reply.release(), message.id);
            break;
        }
        QCoro::Task<std::optional<QByteArray>> reading = readBody(reply.get(), maxBytes);
        const std::optional<QByteArray> answer = co_await reading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (!answer)
            throw reply->error() != QNetworkReply::NoError
                ? detail::networkFailure(reply.get())
                : ClientError(ClientError::Kind::Protocol, detail::tooLargeText(maxBytes));
        if (answer->trimmed().isEmpty())
            throw ClientError(ClientError::Kind::Protocol,
                              QStringLiteral("The server answered the request with an empty body (HTTP %1)").arg(status));
        if (!detail::readMessages(*answer, [&](const JsonRpcMessage& m) {
                if (self)
                    self->deliver(m);
            }))
            throw ClientError(ClientError::Kind::Protocol, QStringLiteral("The server's answer is not JSON-RPC"));
        break;
    }

    if (self && !self->m_closed && !self->m_listening && message.method == QLatin1String("notifications/initialized")) {
        self->m_listening = true;
        listen(self, self->m_session);
    }
}

// Where a server's event stream stands, for picking it up where it broke off.
struct StreamableHttpTransport::StreamCursor
{
    QByteArray lastEventId;
    std::optional<qint64> retry; // milliseconds
};

// How one connection of an event stream ended.
struct StreamableHttpTransport::StreamOutcome
{
    bool gone = false;       // the transport closed, or went away
    bool answered = false;   // the awaited answer arrived
    bool progressed = false; // a message or a new event id arrived
    bool overflow = false;   // a message was longer than allowed
    QString failure;         // the connection's failure; empty when the stream ended
};

struct StreamableHttpTransport::OpenedStream
{
    ReplyPtr reply;     // an event stream, or null
    QString failure;    // why there is none
    bool final = false; // asking again won't change the answer
};

QCoro::Task<StreamableHttpTransport::StreamOutcome>
StreamableHttpTransport::readEventStream(QPointer<StreamableHttpTransport> self,
                                         std::shared_ptr<QNetworkAccessManager> nam, QNetworkReply* raw,
                                         std::optional<QJsonValue> requestId, StreamCursor* cursor)
{
    ReplyPtr reply(raw);
    llm::detail::Wakeup wake;
    wake.watch(raw, &QNetworkReply::readyRead);
    wake.watch(raw, &QNetworkReply::finished);
    const qsizetype maxBytes = self ? self->m_options.maxMessageBytes : 0;
    StreamOutcome outcome;
    std::deque<JsonRpcMessage> queue;
    bool unreadable = false;
    SseParser parser(
        [&](const SseEvent& event) {
            // Events without data prime a stream for resumption.
            if (!event.hasData || (!event.type.isEmpty() && event.type != "message") || event.data.trimmed().isEmpty())
                return;
            std::optional<JsonRpcMessage> message = JsonRpcMessage::parse(event.data.toByteArray());
            if (!message) {
                unreadable = true;
                return;
            }
            const bool answer = message->kind == JsonRpcMessage::Kind::Response
                || message->kind == JsonRpcMessage::Kind::ErrorResponse;
            if (requestId && answer && message->id == *requestId)
                outcome.answered = true;
            outcome.progressed = true;
            queue.push_back(std::move(*message));
        },
        maxBytes);
    parser.setLastEventId(cursor->lastEventId);
    auto keepPosition = [&] {
        if (parser.lastEventId() != cursor->lastEventId) {
            cursor->lastEventId = parser.lastEventId();
            outcome.progressed = true;
        }
        if (parser.reconnectionTime())
            cursor->retry = parser.reconnectionTime();
    };
    // Hands the parsed messages on; false once the transport is gone.
    auto flush = [&]() -> bool {
        keepPosition();
        while (!queue.empty()) {
            if (!self || self->m_closed)
                return false;
            const JsonRpcMessage message = std::move(queue.front());
            queue.pop_front();
            self->deliver(message);
        }
        if (unreadable && self && self->onerror) {
            unreadable = false;
            self->onerror(ClientError(ClientError::Kind::Protocol,
                                      QStringLiteral("The server sent an event that is not JSON-RPC")));
        }
        return self && !self->m_closed;
    };

    for (;;) {
        if (!self || self->m_closed) {
            outcome.gone = true;
            co_return outcome;
        }
        if (raw->bytesAvailable() > 0) {
            if (!parser.feed(raw->read(detail::readBufferBytes))) {
                // Nothing more of it is read: the transfer ends here.
                outcome.overflow = true;
                detail::abortReply(raw);
                break;
            }
            if (!flush()) {
                outcome.gone = true;
                co_return outcome;
            }
            continue;
        }
        if (raw->isFinished())
            break;
        co_await wake.wait();
    }
    const bool broken = !outcome.overflow && raw->error() != QNetworkReply::NoError;
    if (broken)
        outcome.failure = detail::networkFailure(raw).description();
    // A stream the server ended may close its last event without a blank
    // line; one cut off may have been cut inside an event, which comes again
    // when the stream is picked up.
    if (!outcome.overflow && !broken)
        parser.finish();
    if (!outcome.overflow && !flush()) {
        outcome.gone = true;
        co_return outcome;
    }
    if (outcome.overflow && self && self->onerror)
        self->onerror(ClientError(ClientError::Kind::Protocol, detail::tooLargeText(maxBytes)));
    Q_UNUSED(nam); // keeps the manager, and so the reply, alive until here
    co_return outcome;
}

namespace {

// The wait before asking for a stream again: the server's "retry" time, and
// longer after attempts that brought nothing.
std::chrono::milliseconds reconnectDelay(std::optional<qint64> retry, int fruitless,
                                         std::chrono::milliseconds fallback)
{
    qint64 delay = retry.value_or(fallback.count());
    if (fruitless > 0)
        delay = std::max<qint64>(delay, std::min<qint64>(30000, 500LL << std::min(fruitless, 10)));
    return std::chrono::milliseconds(delay);
}

} // namespace

QCoro::Task<void> StreamableHttpTransport::followAnswer(QPointer<StreamableHttpTransport> self,
                                                        std::shared_ptr<QNetworkAccessManager> nam,
                                                        QNetworkReply* raw, QJsonValue requestId)
{
    StreamCursor cursor;
    int fruitless = 0;
    QString reason;
    while (raw) {
        QCoro::Task<StreamOutcome> reading = readEventStream(self, nam, raw, requestId, &cursor);
        const StreamOutcome outcome = co_await reading;
        raw = nullptr;
        if (outcome.gone || outcome.answered)
            co_return;
        if (outcome.overflow) {
            if (self && !self->m_closed)
                self->deliver(JsonRpcMessage::errorResponse(requestId, rpc::internalError,
                                                            detail::tooLargeText(self->m_options.maxMessageBytes)));
            co_return;
        }
        reason = outcome.failure.isEmpty() ? QStringLiteral("the stream ended") : outcome.failure;
        // Without an event id there is nothing to pick up from.
        if (cursor.lastEventId.isEmpty())
            break;
        fruitless = outcome.progressed ? 0 : fruitless + 1;
        while (!raw && fruitless <= maxFruitlessReconnects) {
            QCoro::Task<bool> waiting =
                waitBeforeReconnecting(self, reconnectDelay(cursor.retry, fruitless, defaultReconnectDelay));
            if (!co_await waiting)
                co_return;
            QCoro::Task<OpenedStream> opening = openStream(self, nam, cursor.lastEventId);
            OpenedStream opened = co_await opening;
            if (!self || self->m_closed)
                co_return;
            if (opened.reply) {
                qCDebug(llm::detail::lcLlm) << "mcp http transport resumed an answer stream";
                raw = opened.reply.release();
                break;
            }
            reason = opened.failure;
            if (opened.final)
                break;
            ++fruitless;
        }
    }
    if (self && !self->m_closed)
        self->deliver(JsonRpcMessage::errorResponse(
            requestId, rpc::internalError,
            QStringLiteral("The server's event stream closed before its answer (%1)").arg(reason)));
}

QCoro::Task<StreamableHttpTransport::OpenedStream>
StreamableHttpTransport::openStream(QPointer<StreamableHttpTransport> self, std::shared_ptr<QNetworkAccessManager> nam,
                                    QByteArray lastEventId)
{
    OpenedStream opened;
    opened.final = true;
    if (!self || self->m_closed)
        co_return opened;
    std::optional<QString> token;
    try {
        QCoro::Task<std::optional<QString>> loading = detail::accessToken(self->m_options.authProvider);
        token = co_await loading;
    } catch (const ClientError& error) {
        opened.failure = error.description();
        co_return opened;
    }
    if (!self || self->m_closed)
        co_return opened;
    QNetworkRequest request = self->request(token);
    request.setRawHeader("Accept", "text/event-stream");
    if (!lastEventId.isEmpty())
        request.setRawHeader("Last-Event-ID", lastEventId);
    ReplyPtr reply(nam->get(request));
    detail::limitReadBuffer(reply.get());
    self->track(reply.get());
    QCoro::Task<bool> heading = detail::waitForHead(reply.get(), std::nullopt);
    co_await heading;
    if (!self || self->m_closed)
        co_return opened;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 405: the server offers no stream here; other refusals won't change by
    // asking again. No answer at all, or a failure of the server, may pass.
    opened.final = status >= 400 && status < 500;
    if (status == 0)
        opened.failure = detail::networkFailure(reply.get()).description();
    else if (status < 200 || status >= 300)
        opened.failure = QStringLiteral("HTTP %1").arg(status);
    else if (detail::mediaType(reply.get()) != "text/event-stream")
        opened.failure = QStringLiteral("the answer is not an event stream");
    else
        opened.reply = std::move(reply);
    co_return opened;
}

QCoro::Task<bool> StreamableHttpTransport::waitBeforeReconnecting(QPointer<StreamableHttpTransport> self,
                                                                  std::chrono::milliseconds delay)
{
    // In slices: a transport closed meanwhile ends the wait soon, however
    // long the server asked to wait.
    QElapsedTimer waited;
    waited.start();
    while (self && !self->m_closed) {
        const qint64 left = delay.count() - waited.elapsed();
        if (left <= 0)
            co_return true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min<qint64>(left, 1000)));
    }
    co_return false;
}

QCoro::Task<void> StreamableHttpTransport::listen(QPointer<StreamableHttpTransport> self, int session)
{
    StreamCursor cursor;
    int fruitless = 0;
    for (bool first = true; self && !self->m_closed && self->m_session == session; first = false) {
        if (!first) {
            QCoro::Task<bool> waiting =
                waitBeforeReconnecting(self, reconnectDelay(cursor.retry, fruitless, defaultReconnectDelay));
            if (!co_await waiting)
                co_return;
        }
        const std::shared_ptr<QNetworkAccessManager> nam = self->m_nam;
        QCoro::Task<OpenedStream> opening = openStream(self, nam, cursor.lastEventId);
        OpenedStream opened = co_await opening;
        if (!self || self->m_closed)
            co_return;
        if (!opened.reply && opened.final) {
            // 405: no stream of its own. A server that can't pick up where
            // the stream broke off gets asked for a fresh one.
            if (cursor.lastEventId.isEmpty())
                co_return;
            cursor.lastEventId.clear();
            ++fruitless;
        } else if (!opened.reply) {
            ++fruitless;
        } else {
            qCDebug(llm::detail::lcLlm) << "mcp http transport listening for server messages";
            QElapsedTimer lived;
            lived.start();
            QCoro::Task<StreamOutcome> reading = readEventStream(self, nam, opened.reply.release(), std::nullopt, &cursor);
            const StreamOutcome outcome = co_await reading;
            if (outcome.gone)
                co_return;
            // A stream that lasted a while did its job, events or not.
            fruitless = outcome.progressed || lived.elapsed() > 10000 ? 0 : fruitless + 1;
        }
        if (fruitless > maxFruitlessReconnects)
            co_return;
    }
}

QCoro::Task<void> StreamableHttpTransport::close()
{
    QPointer<StreamableHttpTransport> self(this);
    if (m_closed) {
        co_return;
    }
    m_closed = true;
    const auto open = std::exchange(m_open, {});
    for (const QPointer<QNetworkReply>& reply : open) {
        detail::abortReply(reply);
    }
    if (m_started && !m_sessionId.isEmpty()) {
        // Ends the session on the server; its answer changes nothing here.
        llm::detail::HttpCall call;
        call.verb = "DELETE";
        call.request = request(m_lastToken);
        call.timeLimit = std::min(m_options.timeLimit, std::chrono::milliseconds(5000));
        call.headOnly = true;
        QCoro::Task<llm::detail::HttpResponse> ending = llm::detail::httpCall(m_nam, call);
        co_await ending;
    }
    if (self && self->onclose)
        self->onclose();
}

} // namespace llm::mcp
