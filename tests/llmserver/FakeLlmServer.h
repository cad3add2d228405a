#pragma once
// FakeLlmServer: a scripted HTTP/1.1 server on 127.0.0.1 that stands in for
// an LLM provider in tests. It speaks whatever the script says, so one
// server serves the OpenAI-compatible and the Anthropic dialects alike.
//
//   FakeLlmServer server;
//   ASSERT_TRUE(server.listen());                       // random free port
//   server.enqueue(FakeLlmScripts::openAiText({"Hel", "lo"}));
//   server.enqueue(ScriptedResponse::httpError(429, R"({"error":{"message":"slow down"}})",
//                                              {{"Retry-After", "0"}}));
//   // point the client at server.baseUrl()   (http://127.0.0.1:<port>/v1)
//   ...
//   server.requests()[0].json["model"]; server.requests()[0].header("authorization");
//   server.waitForClientClose(0, 2000);                 // did the client hang up?
//
// Every request takes the next scripted response from the queue, whatever
// its path; with the queue empty it gets the fallback (by default a 500 with
// {"error":{"message":"No scripted response"}}). Each response closes its
// connection when done ("Connection: close"), so one request is one TCP
// connection and a client that aborts shows up as clientClosed.
//
// Response kinds:
//   - sse(chunks, delayMs): status 200, text/event-stream, the chunks written
//     one by one (split them anywhere to test reassembly), delayMs between
//     them, then the connection closes. thenStall() keeps it open instead.
//   - httpError(status, body, headers): a complete response with that body.
//   - stall(): reads the request and never answers.
// setHoldBeforeReading() makes a large request slow to go out.
// Per-chunk delays go in ScriptedChunk::delayMs.
//
// FakeLlmScripts builds canned streams for both dialects.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

class QTcpServer;
class QTcpSocket;

struct ScriptedChunk
{
    QByteArray bytes;
    int delayMs = 0; // wait before writing this chunk
};

struct ScriptedResponse
{
    enum class Kind { Stream, Http, Stall };
    Kind kind = Kind::Stream;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // extra response headers
    QList<ScriptedChunk> chunks;                  // Stream: the body in pieces
    QByteArray body;                              // Http: the whole body
    bool stallAtEnd = false;                      // Stream: keep the connection open after the last chunk

    static ScriptedResponse sse(const QList<QByteArray>& chunks, int delayMs = 0);
    static ScriptedResponse httpError(int status, const QByteArray& body,
                                      const QList<QPair<QByteArray, QByteArray>>& headers = {});
    static ScriptedResponse stall();
    ScriptedResponse& thenStall();
};

struct RecordedRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent
    QByteArray body;
    QJsonObject json;           // the body parsed, when it is a JSON object
    bool clientClosed = false;  // the client hung up before the response was done

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray& name) const;
};

class FakeLlmServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeLlmServer(QObject* parent = nullptr);
    ~FakeLlmServer() override;

    bool listen(quint16 port = 0); // 127.0.0.1 only
    quint16 port() const;
    QString baseUrl(const QString& path = QStringLiteral("/v1")) const;

    // Takes in nothing of a connection's request for this long (a busy server,
    // a slow link), then reads it at full speed: a request larger than the
    // sockets' buffers takes that long to go out. Set before it connects.
    void setHoldBeforeReading(int ms);
    // Hangs up on a request once this many of its bytes came in without its
    // end (a server that gives up on a large request).
    void setHangUpAfter(qint64 bytes);

    void enqueue(ScriptedResponse response);
    void setFallback(std::optional<ScriptedResponse> response);
    int pendingResponses() const { return int(m_queue.size()); }

    const QList<RecordedRequest>& requests() const { return m_requests; }
    bool clientClosed(int index) const;

    // Spin the event loop until the condition holds or the time is up.
    bool waitForRequests(int count, int timeoutMs = 5000);
    bool waitForClientClose(int index, int timeoutMs = 5000);

signals:
    void requestReceived(int index);
    void clientDisconnected(int index);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection* c);
    void takeRequestBytes(Connection* c, const QByteArray& bytes);
    void respond(Connection* c, ScriptedResponse response);
    void writeNextChunk(Connection* c);
    void finishConnection(Connection* c);

    QTcpServer* m_server;
    QList<ScriptedResponse> m_queue;
    std::optional<ScriptedResponse> m_fallback;
    QList<RecordedRequest> m_requests;
    QList<Connection*> m_connections;
    int m_holdMs = 0;
    qint64 m_hangUpBytes = 0;
};

namespace FakeLlmScripts {

// "data: <compact json>\n\n"
QByteArray data(const QJsonObject& json);
// "event: <name>\ndata: <compact json>\n\n"
QByteArray event(const QByteArray& name, const QJsonObject& json);
// Cuts bytes into pieces of at most size bytes.
QList<QByteArray> splitEvery(const QByteArray& bytes, int size);
// Cuts an event stream after each blank line, one event per piece.
QList<QByteArray> splitEvents(const QByteArray& bytes);

struct Usage
{
    int input = 0;
    int output = 0;
};

struct ToolCallScript
{
    QString id;
    QString name;
    QStringList argumentFragments; // joined, they make the JSON arguments
};

// OpenAI chat-completions chunks, as a byte stream ending in "data: [DONE]".
QByteArray openAiTextStream(const QStringList& deltas, const QString& finishReason = QStringLiteral("stop"),
                            std::optional<Usage> usage = Usage{10, 5}, const QStringList& reasoningDeltas = {});
QByteArray openAiToolCallStream(const QList<ToolCallScript>& calls, std::optional<Usage> usage = Usage{20, 8},
                                const QStringList& textBefore = {});
ScriptedResponse openAiText(const QStringList& deltas, const QString& finishReason = QStringLiteral("stop"),
                            std::optional<Usage> usage = Usage{10, 5});

// Anthropic Messages events, as a byte stream ending in message_stop.
QByteArray anthropicTextStream(const QStringList& deltas, const QString& stopReason = QStringLiteral("end_turn"),
                               Usage usage = Usage{12, 6}, const QStringList& thinkingDeltas = {});
QByteArray anthropicToolUseStream(const QList<ToolCallScript>& calls, Usage usage = Usage{30, 9},
                                  const QStringList& textBefore = {});
ScriptedResponse anthropicText(const QStringList& deltas, const QString& stopReason = QStringLiteral("end_turn"),
                               Usage usage = Usage{12, 6});

} // namespace FakeLlmScripts
