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

void StreamableHttpTransport::sessionEnded()
{
    if (m_closed)
        return;
    m_closed = true;
    m_sessionId.clear();
    QPointer<StreamableHttpTransport> self(this);
    if (onerror)
        onerror(ClientError(ClientError::Kind::Closed, QStringLiteral("The server ended the session (HTTP 404)")));
    if (self && onclose)
        onclose();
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

    for (int attempt = 0;; ++attempt) {
        QCoro::Task<std::optional<QString>> loading = detail::accessToken(provider);
        const std::optional<QString> token = co_await loading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        self->m_lastToken = token;
        QNetworkRequest request = self->request(token);
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Accept", "application/json, text/event-stream");
        ReplyPtr reply(nam->post(request, body));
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

        if (status == 401 && provider && attempt == 0) {
            const QByteArray challenge = reply->rawHeader("WWW-Authenticate");
            reply.reset();
            QCoro::Task<void> authorizing =
                detail::authorizeAfterChallenge(provider, self->m_url, challenge, self->m_protocolVersion, nam);
            co_await authorizing;
            if (!self || self->m_closed)
                throw ClientError::closed();
            continue;
        }
        if (status == 404 && !self->m_sessionId.isEmpty() && message.method != QLatin1String("initialize")) {
            self->sessionEnded();
            throw ClientError(ClientError::Kind::Closed, QStringLiteral("The server ended the session (HTTP 404)"));
        }
        if (status < 200 || status >= 300) {
            QCoro::Task<std::optional<QByteArray>> reading = readBody(reply.get(), 64 * 1024);
            const std::optional<QByteArray> failure = co_await reading;
            const bool authorization = status == 401 || status == 403;
            throw ClientError(authorization ? ClientError::Kind::Authorization : ClientError::Kind::Transport,
                              detail::httpFailureText(status, failure.value_or(QByteArray())));
        }

        if (detail::mediaType(reply.get()) == "text/event-stream") {
            // The answer, and whatever the server sends before it, arrive on
            // this stream; the message itself has been delivered.
            readEventStream(self, nam, reply.release(),
                            isRequest ? std::optional<QJsonValue>(message.id) : std::nullopt);
            break;
        }
        QCoro::Task<std::optional<QByteArray>> reading = readBody(reply.get(), maxBytes);
        const std::optional<QByteArray> answer = co_await reading;
        if (!self || self->m_closed)
            throw ClientError::closed();
        if (!answer)
            throw reply->error() != QNetworkReply::NoError
                ? detail::networkFailure(reply.get())
                : ClientError(ClientError::Kind::Protocol, QStringLiteral("The server's answer is too long"));
        if (answer->trimmed().isEmpty()) {
            if (isRequest)
                throw ClientError(ClientError::Kind::Protocol,
                                  QStringLiteral("The server answered the request with an empty body (HTTP %1)")
                                      .arg(status));
            break;
        }
        if (!detail::readMessages(*answer, [&](const JsonRpcMessage& m) {
                if (self)
                    self->deliver(m);
            }))
            throw ClientError(ClientError::Kind::Protocol, QStringLiteral("The server's answer is not JSON-RPC"));
        break;
    }

    if (self && !self->m_closed && !self->m_listening && message.method == QLatin1String("notifications/initialized")) {
        self->m_listening = true;
        listen(self);
    }
}

QCoro::Task<void> StreamableHttpTransport::readEventStream(QPointer<StreamableHttpTransport> self,
                                                           std::shared_ptr<QNetworkAccessManager> nam,
                                                           QNetworkReply* raw, std::optional<QJsonValue> requestId)
{
    ReplyPtr reply(raw);
    llm::detail::Wakeup wake;
    wake.watch(raw, &QNetworkReply::readyRead);
    wake.watch(raw, &QNetworkReply::finished);
    const qsizetype maxBytes = self ? self->m_options.maxMessageBytes : 0;
    std::deque<JsonRpcMessage> queue;
    bool unreadable = false;
    bool answered = false;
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
                answered = true;
            queue.push_back(std::move(*message));
        },
        maxBytes);
    // Hands the parsed messages on; false once the transport is gone.
    auto flush = [&]() -> bool {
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

    bool overflow = false;
    for (;;) {
        if (!self || self->m_closed)
            co_return;
        if (raw->bytesAvailable() > 0) {
            if (!parser.feed(raw->readAll())) {
                overflow = true;
                break;
            }
            if (!flush())
                co_return;
            continue;
        }
        if (raw->isFinished())
            break;
        co_await wake.wait();
    }
    if (!overflow) {
        parser.finish();
        if (!flush())
            co_return;
    } else if (self->onerror) {
        self->onerror(ClientError(ClientError::Kind::Protocol,
                                  QStringLiteral("The server sent a message longer than %1 MiB").arg(maxBytes / (1024 * 1024))));
    }
    if (self && !self->m_closed && requestId && !answered) {
        const QString reason = raw->error() != QNetworkReply::NoError
            ? detail::networkFailure(raw).description()
            : QStringLiteral("the stream ended");
        self->deliver(JsonRpcMessage::errorResponse(
            *requestId, rpc::internalError,
            QStringLiteral("The server's event stream closed before its answer (%1)").arg(reason)));
    }
    Q_UNUSED(nam); // keeps the manager, and so the reply, alive until here
}

QCoro::Task<void> StreamableHttpTransport::listen(QPointer<StreamableHttpTransport> self)
{
    int failures = 0;
    while (self && !self->m_closed) {
        const std::shared_ptr<QNetworkAccessManager> nam = self->m_nam;
        std::optional<QString> token;
        try {
            QCoro::Task<std::optional<QString>> loading = detail::accessToken(self->m_options.authProvider);
            token = co_await loading;
        } catch (const ClientError&) {
            co_return;
        }
        if (!self || self->m_closed)
            co_return;
        QNetworkRequest request = self->request(token);
        request.setRawHeader("Accept", "text/event-stream");
        ReplyPtr reply(nam->get(request));
        self->track(reply.get());
        QCoro::Task<bool> heading = detail::waitForHead(reply.get(), std::nullopt);
        co_await heading;
        if (!self || self->m_closed)
            co_return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // 405: the server offers no stream of its own; other refusals won't
        // change by asking again.
        if (status >= 400 && status < 500)
            co_return;
        QElapsedTimer lived;
        lived.start();
        if (status >= 200 && status < 300 && detail::mediaType(reply.get()) == "text/event-stream") {
            qCDebug(llm::detail::lcLlm) << "mcp http transport listening for server messages";
            QCoro::Task<void> reading = readEventStream(self, nam, reply.release(), std::nullopt);
            co_await reading;
        }
        if (!self || self->m_closed)
            co_return;
        failures = lived.elapsed() > 10000 ? 1 : failures + 1;
        if (failures > 5)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min(30000, 500 << failures)));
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
