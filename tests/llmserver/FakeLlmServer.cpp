/*
 * Answers HTTP requests on a local TCP port with scripted responses and records what the client
 * sent. Bytes pass from onReadyRead to takeRequestBytes, which waits for a complete request, picks
 * a response and hands it to respond; streams then go on through writeNextChunk to
 * finishConnection. A Connection stays in m_connections from its arrival until its socket
 * disconnects, and delayed callbacks look it up there before using it. Everything runs on the
 * event loop, so the wait functions spin that loop instead of blocking. The functions in
 * FakeLlmScripts build the event stream bodies, in OpenAI and Anthropic shapes, for such
 * responses.
 */
#include "FakeLlmServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// The delay lies between chunks, so the first one has none: three chunks with a delay of 50 get 0,
// 50 and 50, and leave at about 0, 50 and 100 ms.
ScriptedResponse ScriptedResponse::sse(const QList<QByteArray>& chunks, int delayMs)
{
    ScriptedResponse r;
    r.kind = Kind::Stream;
    for (int i = 0; i < chunks.size(); ++i)
        r.chunks.append(ScriptedChunk{chunks[i], i == 0 ? 0 : delayMs});
    return r;
}

ScriptedResponse ScriptedResponse::httpError(int status, const QByteArray& body,
                                             const QList<QPair<QByteArray, QByteArray>>& headers)
{
    ScriptedResponse r;
    r.kind = Kind::Http;
    r.status = status;
    r.body = body;
    r.headers = headers;
    return r;
}

// Not even a status line is sent; the connection stays open until the client gives up or the
// server is destroyed.
ScriptedResponse ScriptedResponse::stall()
{
    ScriptedResponse r;
    r.kind = Kind::Stall;
    return r;
}

// For streams: after the last chunk the connection is left open, so the client sees neither an end
// nor an error. Returns the object itself to allow chaining on a factory call.
ScriptedResponse& ScriptedResponse::thenStall()
{
    stallAtEnd = true;
    return *this;
}

// Gives the first match, ignoring case. A missing header and an empty one both give an empty
// result; hasHeader tells them apart.
QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// State of one accepted socket. It is freed in the disconnected handler or the server's
// destructor, so a callback that runs later must first check that m_connections still holds it.
struct FakeLlmServer::Connection
{
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    // Stays -1 until a whole request has arrived, then is its position in m_requests.
    int requestIndex = -1;
    ScriptedResponse response;
    int nextChunk = 0;
    // Set before the server closes, so that its own hang-up isn't recorded as the client's.
    bool serverDone = false;
    bool holding = false; // not reading yet
};

FakeLlmServer::FakeLlmServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeLlmServer::onNewConnection);
}

FakeLlmServer::~FakeLlmServer()
{
    for (Connection* c : std::as_const(m_connections)) {
        // Must come before abort(), which can emit disconnected: that handler would change the
        // list during this loop and delete c a first time.
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
        delete c;
    }
}

// Port 0 lets the system choose a free port, which port() and baseUrl() then report.
bool FakeLlmServer::listen(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 FakeLlmServer::port() const
{
    return m_server->serverPort();
}

QString FakeLlmServer::baseUrl(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeLlmServer::setHoldBeforeReading(int ms)
{
    m_holdMs = ms;
}

// The count covers everything received on a connection, headers included. Zero or less turns this
// off.
void FakeLlmServer::setHangUpAfter(qint64 bytes)
{
    m_hangUpBytes = bytes;
}

void FakeLlmServer::enqueue(ScriptedResponse response)
{
    m_queue.append(std::move(response));
}

void FakeLlmServer::setFallback(std::optional<ScriptedResponse> response)
{
    m_fallback = std::move(response);
}

// An index with no request yet gives false, so waitForClientClose can be called before the request
// has arrived.
bool FakeLlmServer::clientClosed(int index) const
{
    return index >= 0 && index < m_requests.size() && m_requests[index].clientClosed;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. Processing events is what lets the server accept and read meanwhile; slots of the
// test may run inside this call too.
static bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Counts all requests since the server was created, not just those that arrive during the wait.
bool FakeLlmServer::waitForRequests(int count, int timeoutMs)
{
    return spinUntil([&] { return m_requests.size() >= count; }, timeoutMs);
}

bool FakeLlmServer::waitForClientClose(int index, int timeoutMs)
{
    return spinUntil([&] { return clientClosed(index); }, timeoutMs);
}

void FakeLlmServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto* c = new Connection;
        c->socket = socket;
        m_connections.append(c);
        if (m_holdMs > 0) {
            // Neither Qt nor the kernel takes in more than a little ahead, so
            // the client's sending waits for the hold to end.
            constexpr qint64 smallBuffer = 64 * 1024;
            socket->setReadBufferSize(smallBuffer);
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(smallBuffer));
            c->holding = true;
            QTimer::singleShot(m_holdMs, this, [this, c] {
                // The client may have gone during the hold, and c with it. Only the pointer is
                // compared here, so a freed c is never read.
                if (!m_connections.contains(c))
                    return;
                c->holding = false;
                // A size of 0 lifts the limit. The read is then started by hand because the
                // readyRead signals for the waiting bytes came during the hold and were passed
                // over.
                c->socket->setReadBufferSize(0);
                onReadyRead(c);
            });
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] {
            // A close counts as the client's only after a complete request and before the server
            // has finished. A client that leaves halfway through sending has no entry in
            // m_requests to mark.
            if (c->requestIndex >= 0 && !c->serverDone) {
                m_requests[c->requestIndex].clientClosed = true;
                emit clientDisconnected(c->requestIndex);
            }
            m_connections.removeOne(c);
            // The socket is still emitting this signal, so it can't be deleted on the spot; c can,
            // once it is out of the list.
            c->socket->deleteLater();
            delete c;
        });
    }
}

void FakeLlmServer::onReadyRead(Connection* c)
{
    if (!c->holding)
        takeRequestBytes(c, c->socket->readAll());
}

// Called again for each piece that arrives. The head is parsed anew from the buffer each time, and
// nothing is recorded until the body is complete, so a request split anywhere gives one record.
void FakeLlmServer::takeRequestBytes(Connection* c, const QByteArray& bytes)
{
    c->buffer.append(bytes);
    if (c->requestIndex >= 0)
        return; // one request per connection
    const qsizetype headerEnd = c->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    // Splitting at "\n" leaves a "\r" on each line, which trimmed() removes. value() gives an
    // empty result instead of failing when the request line has too few words.
    const QList<QByteArray> lines = c->buffer.left(headerEnd).split('\n');
    RecordedRequest req;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    req.method = requestLine.value(0);
    req.path = requestLine.value(1);
    // Without a Content-Length header the body is taken as empty.
    qsizetype contentLength = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        req.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // The 4 is the blank line after the headers: with headerEnd at 120 and a body of 50, the
    // request is complete at 174 bytes.
    if (c->buffer.size() < headerEnd + 4 + contentLength) {
        // Applies only while the request is incomplete; one that is complete by this read is
        // answered even if it is larger than the limit.
        if (m_hangUpBytes > 0 && c->buffer.size() >= m_hangUpBytes) {
            // Not from inside the socket's own signal: closing deletes c.
            QMetaObject::invokeMethod(c->socket, &QTcpSocket::abort, Qt::QueuedConnection);
        }
        return;
    }
    req.body = c->buffer.mid(headerEnd + 4, contentLength);
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    // Any other body leaves json empty; the raw bytes are in body either way.
    if (doc.isObject())
        req.json = doc.object();
    // The size before the append is the new entry's index. Setting it also makes later bytes on
    // this connection be ignored.
    c->requestIndex = int(m_requests.size());
    m_requests.append(req);

    // Queued responses go first, each used once, then the fallback, which can be used repeatedly.
    // The choice is made before requestReceived is emitted, so a response queued by a slot of that
    // signal serves the next request, not this one.
    ScriptedResponse response;
    if (!m_queue.isEmpty())
        response = m_queue.takeFirst();
    else if (m_fallback)
        response = *m_fallback;
    else
        response = ScriptedResponse::httpError(500, R"({"error":{"message":"No scripted response"}})");
    emit requestReceived(c->requestIndex);
    respond(c, std::move(response));
}

static QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void FakeLlmServer::respond(Connection* c, ScriptedResponse response)
{
    // Stored in the connection because delayed chunks are read from it after this call has
    // returned. The reference below must be to this copy, as the parameter has been moved from.
    c->response = std::move(response);
    const ScriptedResponse& r = c->response;
    if (r.kind == ScriptedResponse::Kind::Stall)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    if (r.kind == ScriptedResponse::Kind::Http) {
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    } else {
        // No length is announced, so the body ends where the connection closes. A stream left open
        // by stallAtEnd therefore never looks complete to the client.
        head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    }
    head += "Connection: close\r\n";
    // Added after the built-in headers and not in place of them, so a name used above would appear
    // twice.
    for (const auto& [name, value] : r.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    c->socket->write(head);
    if (r.kind == ScriptedResponse::Kind::Http) {
        c->socket->write(r.body);
        finishConnection(c);
        return;
    }
    // Pushes the headers out before the first chunk, so the client can get them while that chunk
    // is still delayed.
    c->socket->flush();
    writeNextChunk(c);
}

// Writes chunks without a delay in a loop. At a delayed one it sets a timer and returns, and the
// timer's callback writes that chunk and calls this again. With delays 0, 50 and 50 the first goes
// out at once and the other two come from one timer each.
void FakeLlmServer::writeNextChunk(Connection* c)
{
    while (c->nextChunk < c->response.chunks.size()) {
        const ScriptedChunk& chunk = c->response.chunks[c->nextChunk];
        if (chunk.delayMs > 0) {
            // With the socket as context, the timer is dropped when the socket is destroyed. The
            // lookup in the callback covers the time before that, when c is already deleted and
            // the socket still waits for deleteLater.
            QTimer::singleShot(chunk.delayMs, c->socket, [this, c] {
                if (!m_connections.contains(c))
                    return;
                // The index moves on only here, not when the timer is set, so the callback sends
                // the very chunk whose delay has passed.
                const ScriptedChunk& ch = c->response.chunks[c->nextChunk++];
                c->socket->write(ch.bytes);
                c->socket->flush();
                writeNextChunk(c);
            });
            return;
        }
        c->socket->write(chunk.bytes);
        c->socket->flush();
        ++c->nextChunk;
    }
    if (!c->response.stallAtEnd)
        finishConnection(c);
}

// disconnectFromHost sends the bytes still waiting before it closes. With none waiting it may emit
// disconnected right away, and that handler reads serverDone and deletes c, so the flag is set
// first and callers must not use c afterwards.
void FakeLlmServer::finishConnection(Connection* c)
{
    c->serverDone = true;
    c->socket->disconnectFromHost();
}

namespace FakeLlmScripts {

// Compact JSON has no raw line breaks, so it fits on one data line; the blank line ends the event.
QByteArray data(const QJsonObject& json)
{
    return "data: " + QJsonDocument(json).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray event(const QByteArray& name, const QJsonObject& json)
{
    return "event: " + name + "\ndata: " + QJsonDocument(json).toJson(QJsonDocument::Compact) + "\n\n";
}

// Pieces ignore line and character borders: 10 bytes with size 4 give 4, 4 and 2. The size must be
// above 0, or the loop would not advance.
QList<QByteArray> splitEvery(const QByteArray& bytes, int size)
{
    QList<QByteArray> out;
    for (qsizetype i = 0; i < bytes.size(); i += size)
        out.append(bytes.mid(i, size));
    return out;
}

// Each piece keeps its closing blank line, so the pieces joined give the input again. A rest
// without one becomes the last piece: "a\n\nb" gives "a\n\n" and "b".
QList<QByteArray> splitEvents(const QByteArray& bytes)
{
    QList<QByteArray> out;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf("\n\n", start);
        const qsizetype stop = end < 0 ? bytes.size() : end + 2;
        out.append(bytes.mid(start, stop - start));
        start = stop;
    }
    return out;
}

// finish_reason is null in all chunks but the one that closes the answer.
static QJsonObject openAiChunk(const QJsonObject& delta, const QJsonValue& finishReason = QJsonValue::Null)
{
    return QJsonObject{{"id", "chatcmpl-fake"},
                       {"object", "chat.completion.chunk"},
                       {"created", 0},
                       {"model", "fake-model"},
                       {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}, {"finish_reason", finishReason}}}}};
}

// The usage comes in a chunk of its own with an empty choices list, so a client must not expect a
// first choice in every chunk. Without usage that chunk is left out, but the [DONE] marker is
// still sent.
static QByteArray openAiUsageAndDone(std::optional<Usage> usage)
{
    QByteArray out;
    if (usage) {
        out += data(QJsonObject{{"id", "chatcmpl-fake"},
                                {"object", "chat.completion.chunk"},
                                {"choices", QJsonArray{}},
                                {"usage", QJsonObject{{"prompt_tokens", usage->input},
                                                      {"completion_tokens", usage->output},
                                                      {"total_tokens", usage->input + usage->output}}}});
    }
    out += "data: [DONE]\n\n";
    return out;
}

// Order matters to the client: a chunk with the role and empty content, the reasoning, the text,
// then an empty delta with the finish reason, and the usage last.
QByteArray openAiTextStream(const QStringList& deltas, const QString& finishReason, std::optional<Usage> usage,
                            const QStringList& reasoningDeltas)
{
    QByteArray out = data(openAiChunk(QJsonObject{{"role", "assistant"}, {"content", ""}}));
    for (const QString& d : reasoningDeltas)
        out += data(openAiChunk(QJsonObject{{"reasoning_content", d}}));
    for (const QString& d : deltas)
        out += data(openAiChunk(QJsonObject{{"content", d}}));
    out += data(openAiChunk(QJsonObject{}, finishReason));
    out += openAiUsageAndDone(usage);
    return out;
}

QByteArray openAiToolCallStream(const QList<ToolCallScript>& calls, std::optional<Usage> usage,
                                const QStringList& textBefore)
{
    QByteArray out = data(openAiChunk(QJsonObject{{"role", "assistant"}, {"content", QJsonValue::Null}}));
    for (const QString& d : textBefore)
        out += data(openAiChunk(QJsonObject{{"content", d}}));
    for (int i = 0; i < calls.size(); ++i) {
        const ToolCallScript& call = calls[i];
        // Id and name come once, with empty arguments. The fragments after it carry just the
        // index, so the client must join them by it: "{\"a\":" and "1}" with index 0 make the
        // arguments of the first call.
        out += data(openAiChunk(QJsonObject{
            {"tool_calls", QJsonArray{QJsonObject{{"index", i},
                                                  {"id", call.id},
                                                  {"type", "function"},
                                                  {"function", QJsonObject{{"name", call.name}, {"arguments", ""}}}}}}}));
        for (const QString& fragment : call.argumentFragments)
            out += data(openAiChunk(QJsonObject{
                {"tool_calls", QJsonArray{QJsonObject{{"index", i}, {"function", QJsonObject{{"arguments", fragment}}}}}}}));
    }
    out += data(openAiChunk(QJsonObject{}, QStringLiteral("tool_calls")));
    out += openAiUsageAndDone(usage);
    return out;
}

// The whole stream goes out as one chunk; to spread it over time, pass the pieces from splitEvents
// to ScriptedResponse::sse with a delay.
ScriptedResponse openAiText(const QStringList& deltas, const QString& finishReason, std::optional<Usage> usage)
{
    return ScriptedResponse::sse({openAiTextStream(deltas, finishReason, usage)});
}

// Reports the input tokens and a fixed output count of 1; the scripted output count follows in
// anthropicEnd. The ping puts an event without content into each stream, which the client has to
// pass over.
static QByteArray anthropicStart(Usage usage)
{
    QByteArray out = event("message_start",
                           QJsonObject{{"type", "message_start"},
                                       {"message", QJsonObject{{"id", "msg_fake"},
                                                               {"type", "message"},
                                                               {"role", "assistant"},
                                                               {"model", "fake-model"},
                                                               {"content", QJsonArray{}},
                                                               {"stop_reason", QJsonValue::Null},
                                                               {"usage", QJsonObject{{"input_tokens", usage.input},
                                                                                     {"output_tokens", 1}}}}}});
    out += event("ping", QJsonObject{{"type", "ping"}});
    return out;
}

static QByteArray anthropicEnd(const QString& stopReason, Usage usage)
{
    QByteArray out = event("message_delta",
                           QJsonObject{{"type", "message_delta"},
                                       {"delta", QJsonObject{{"stop_reason", stopReason}, {"stop_sequence", QJsonValue::Null}}},
                                       {"usage", QJsonObject{{"output_tokens", usage.output}}}});
    out += event("message_stop", QJsonObject{{"type", "message_stop"}});
    return out;
}

// Start, deltas and stop carry the same index, which ties them to one block. With no deltas the
// block is still opened and closed, empty.
static QByteArray anthropicTextBlock(int index, const QStringList& deltas)
{
    QByteArray out = event("content_block_start",
                           QJsonObject{{"type", "content_block_start"},
                                       {"index", index},
                                       {"content_block", QJsonObject{{"type", "text"}, {"text", ""}}}});
    for (const QString& d : deltas)
        out += event("content_block_delta",
                     QJsonObject{{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", QJsonObject{{"type", "text_delta"}, {"text", d}}}});
    out += event("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", index}});
    return out;
}

QByteArray anthropicTextStream(const QStringList& deltas, const QString& stopReason, Usage usage,
                               const QStringList& thinkingDeltas)
{
    QByteArray out = anthropicStart(usage);
    int index = 0;
    // Thinking takes index 0 and moves the text to 1; without it the text block is 0.
    if (!thinkingDeltas.isEmpty()) {
        out += event("content_block_start",
                     QJsonObject{{"type", "content_block_start"},
                                 {"index", index},
                                 {"content_block", QJsonObject{{"type", "thinking"}, {"thinking", ""}}}});
        for (const QString& d : thinkingDeltas)
            out += event("content_block_delta",
                         QJsonObject{{"type", "content_block_delta"},
                                     {"index", index},
                                     {"delta", QJsonObject{{"type", "thinking_delta"}, {"thinking", d}}}});
        // The signature is a delta of the thinking block, so it has to come before that block's
        // stop.
        out += event("content_block_delta",
                     QJsonObject{{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", QJsonObject{{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}}});
        out += event("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    out += anthropicTextBlock(index, deltas);
    out += anthropicEnd(stopReason, usage);
    return out;
}

QByteArray anthropicToolUseStream(const QList<ToolCallScript>& calls, Usage usage, const QStringList& textBefore)
{
    QByteArray out = anthropicStart(usage);
    int index = 0;
    // Text before the calls takes index 0, so the first call is then 1. Without text no empty
    // block is sent and the calls start at 0.
    if (!textBefore.isEmpty())
        out += anthropicTextBlock(index++, textBefore);
    for (const ToolCallScript& call : calls) {
        // The input starts as an empty object and its real content follows as pieces of JSON text,
        // which parse only once joined. A call with no fragments ends with no input text at all.
        out += event("content_block_start",
                     QJsonObject{{"type", "content_block_start"},
                                 {"index", index},
                                 {"content_block", QJsonObject{{"type", "tool_use"},
                                                               {"id", call.id},
                                                               {"name", call.name},
                                                               {"input", QJsonObject{}}}}});
        for (const QString& fragment : call.argumentFragments)
            out += event("content_block_delta",
                         QJsonObject{{"type", "content_block_delta"},
                                     {"index", index},
                                     {"delta", QJsonObject{{"type", "input_json_delta"}, {"partial_json", fragment}}}});
        out += event("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    out += anthropicEnd(QStringLiteral("tool_use"), usage);
    return out;
}

ScriptedResponse anthropicText(const QStringList& deltas, const QString& stopReason, Usage usage)
{
    return ScriptedResponse::sse({anthropicTextStream(deltas, stopReason, usage)});
}

} // namespace FakeLlmScripts
