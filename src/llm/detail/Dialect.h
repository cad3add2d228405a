#pragma once
// Request building and response decoding for the two wire dialects.
// Internal to the library; tests and benchmarks may use it.
#include "llm/CallSettings.h"
#include "llm/Error.h"
#include "llm/Message.h"
#include "llm/Provider.h"
#include "llm/SseParser.h"
#include "llm/StreamPart.h"
#include "llm/Tool.h"
#include "llm/detail/JsonScan.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace llm::detail {

struct StepRequest
{
    QList<Message> messages;
    std::optional<QString> system;
    const ToolMap* tools = nullptr; // may be null or empty
    std::optional<ToolChoice> toolChoice;
    CallSettings settings;
};

struct HttpRequest
{
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    void addHeader(const QByteArray& name, const QByteArray& value) { headers.append(qMakePair(name, value)); }
};

// Fills out, or returns the reason the request cannot be made.
std::optional<Error> buildRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out);

// The default max_tokens of an Anthropic request (the API requires one).
inline constexpr int anthropicDefaultMaxTokens = 4096;

struct CollectedToolCall
{
    QString id;
    QString name;
    QString rawInput;
    JsonValue input;        // parsed; a string of rawInput when not JSON
    bool inputValid = true;
};

// What one model call produced, for the agent loop.
struct StepResult
{
    QString text;
    QString reasoning;
    QString reasoningSignature;
    QList<CollectedToolCall> toolCalls;
    std::optional<FinishReason> finishReason;
    std::optional<QString> rawFinishReason;
    Usage usage;

    // The assistant message that goes back to the model in the next step.
    Message assistantMessage() const;
};

using PartSink = std::function<void(StreamPart&&)>;

// Turns one response body (SSE) into stream parts. Feed bytes as they
// arrive, then call finish() at the end of the body. After failed() turns
// true, further input is ignored.
class ResponseDecoder
{
public:
    virtual ~ResponseDecoder();

    // The most one event may hold: a server may send a whole answer of tens
    // of megabytes as one event.
    static constexpr qsizetype maxEventBytes = 64 * 1024 * 1024;

    bool feed(QByteArrayView bytes);
    void finish();
    // The bytes held of an event not finished yet.
    qsizetype pendingEventBytes() const { return m_parser.pendingBytes(); }

    bool failed() const { return m_error.has_value(); }
    const std::optional<Error>& error() const { return m_error; }
    StepResult& result() { return m_result; }
    // True once a part was handed to the sink.
    bool deliveredAny() const { return m_delivered; }
    // True once the stream's own end marker came; nothing after it counts.
    virtual bool complete() const = 0;

protected:
    explicit ResponseDecoder(PartSink sink);
    virtual void onEvent(const SseEvent& event) = 0;
    // The body ended: close what is open, or fail when incomplete.
    virtual void onEnd() = 0;

    void emitPart(StreamPart&& part);
    void fail(Error error);
    // Checks an event's JSON object; fails the response when it is not one.
    bool parseEvent(QByteArrayView data, json::Value* out);
    // The DOM of a checked value, for rare events with much structure.
    static QJsonObject toObject(const json::Value& value);

    StepResult m_result;

private:
    SseParser m_parser;
    PartSink m_sink;
    std::optional<Error> m_error;
    QByteArray m_head; // the body's start while no event came, to explain a non-SSE body
    bool m_sawEvent = false;
    bool m_delivered = false;
};

std::unique_ptr<ResponseDecoder> makeDecoder(Dialect dialect, PartSink sink);

FinishReason mapOpenAIFinishReason(const QString& raw);
FinishReason mapAnthropicStopReason(const QString& raw);

// The provider's own message from an error body ({"error":{"message":...}},
// {"error":"..."} or {"message":...}), else the body itself cut short.
QString providerMessageFromBody(const QByteArray& body);
// Replaces every occurrence of secret (when it is long enough to be one).
QString scrubSecret(QString text, const QString& secret);
// First maxChars user-perceived characters of text, with "…" when cut.
QString cutText(const QString& text, int maxChars);
// The base URL with path appended to its path; a query stays a query.
QUrl endpointUrl(const QString& baseURL, const QString& path);
// Scheme, host, port and path only: no user info, no query, no fragment.
QString safeUrlText(const QUrl& url);

} // namespace llm::detail
