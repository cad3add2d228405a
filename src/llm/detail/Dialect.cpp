/*
 * Validates a model call and routes it to the code of its wire dialect, and holds the decoding
 * steps both dialects share. Response bytes enter through feed(), the SSE parser cuts them into
 * events, and onEvent() of the dialect's decoder turns these into parts for the sink and fields of
 * the result. finish() must follow the last bytes, since it flushes the parser and judges whether
 * the body was complete. The first error is kept and stops further decoding. The helpers at the
 * end build endpoint URLs and prepare text for messages.
 */
#include "llm/detail/Dialect.h"
#include "llm/detail/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

namespace llm::detail {

// The dialects' entry points are declared here and not in the header, so callers go through
// buildRequest and makeDecoder. The signatures must match the definitions exactly, or linking
// fails.
std::optional<Error> buildOpenAIRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out);
std::optional<Error> buildAnthropicRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out);
std::unique_ptr<ResponseDecoder> makeOpenAIDecoder(PartSink sink);
std::unique_ptr<ResponseDecoder> makeAnthropicDecoder(PartSink sink);

// Does the checks common to both dialects; when one fails, out is left untouched.
std::optional<Error> buildRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out)
{
    if (model.modelId().trimmed().isEmpty())
        return Error::invalidRequest(QStringLiteral("No model identifier was given"));
    const QUrl base(model.baseURL(), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    // A base such as "myhost/v1" parses as a relative path without scheme or host and is refused
    // here, before any network call.
    if (!base.isValid() || base.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return Error::invalidRequest(QStringLiteral("Invalid API URL"));
    if (model.dialect() == Dialect::AnthropicMessages)
        return buildAnthropicRequest(model, request, out);
    return buildOpenAIRequest(model, request, out);
}

std::unique_ptr<ResponseDecoder> makeDecoder(Dialect dialect, PartSink sink)
{
    if (dialect == Dialect::AnthropicMessages)
        return makeAnthropicDecoder(std::move(sink));
    return makeOpenAIDecoder(std::move(sink));
}

// The order is reasoning, text, tool calls, whatever order the blocks arrived in. A signature
// without reasoning text still makes a part, since the provider expects it back.
Message StepResult::assistantMessage() const
{
    Message m{Role::Assistant, {}};
    if (!reasoning.isEmpty() || !reasoningSignature.isEmpty())
        m.content.append(ReasoningPart{reasoning, reasoningSignature});
    if (!text.isEmpty())
        m.content.append(TextPart{text});
    for (const auto& call : toolCalls)
        m.content.append(ToolCallPart{call.id, call.name, call.input});
    return m;
}

ResponseDecoder::ResponseDecoder(PartSink sink)
    : m_parser([this](const SseEvent& ev) {
        // One chunk may hold several events, and the parser goes on delivering them after one has
        // failed; this check drops the rest.
        if (m_error)
            return;
        m_sawEvent = true;
        onEvent(ev);
    }, maxEventBytes)
    , m_sink(std::move(sink))
{
}

ResponseDecoder::~ResponseDecoder() = default;

bool ResponseDecoder::feed(QByteArrayView bytes)
{
    if (m_error)
        return false;
    // Runs before the parser, which may set m_sawEvent during this very call. The copy stops at
    // 4096 bytes: with 4000 held, a chunk of 200 adds 96.
    if (!m_sawEvent && m_head.size() < 4096)
        m_head.append(bytes.first(std::min<qsizetype>(bytes.size(), 4096 - m_head.size())));
    // The parser reports failure for an oversized event; an error already set by an event in the
    // same chunk is kept.
    if (!m_parser.feed(bytes) && !m_error)
        fail(Error::invalidResponse(QStringLiteral("The response stream held an event that is too large")));
    return !m_error;
}

void ResponseDecoder::finish()
{
    if (m_error)
        return;
    // Flushing may deliver a last event that had no closing blank line, and that event may itself
    // fail, hence the second look at m_error below.
    if (!m_parser.finish() && !m_error) {
        fail(Error::invalidResponse(QStringLiteral("The response stream held an event that is too large")));
        return;
    }
    if (m_error)
        return;
    if (!m_sawEvent) {
        // Not an event stream at all; some servers answer an error this way
        // with status 200.
        const QByteArray head = m_head.trimmed();
        if (head.startsWith('{')) {
            const QString message = providerMessageFromBody(head);
            fail(Error::provider(message.isEmpty() ? QStringLiteral("The response was not an event stream")
                                                   : message));
        } else {
            fail(Error::invalidResponse(head.isEmpty() ? QStringLiteral("The response was empty")
                                                       : QStringLiteral("The response was not an event stream")));
        }
        return;
    }
    onEnd();
}

void ResponseDecoder::emitPart(StreamPart&& part)
{
    // Set before the sink runs, so it already holds if the sink asks or throws.
    m_delivered = true;
    m_sink(std::move(part));
}

void ResponseDecoder::fail(Error error)
{
    // The first error is the cause; later ones tend to be its consequences.
    if (!m_error)
        m_error = std::move(error);
}

bool ResponseDecoder::parseEvent(QByteArrayView data, json::Value* out)
{
    if (!json::parse(data, out) || !out->isObject()) {
        qCDebug(lcLlm) << "malformed stream event bytes=" << data.size();
        fail(Error::invalidResponse(QStringLiteral("The response stream held a malformed event")));
        return false;
    }
    return true;
}

QJsonObject ResponseDecoder::toObject(const json::Value& value)
{
    const QByteArrayView raw = value.raw();
    // fromRawData wraps the bytes without copying, so they must stay alive for this call. The
    // returned object holds its own data.
    return QJsonDocument::fromJson(QByteArray::fromRawData(raw.data(), raw.size())).object();
}

FinishReason mapOpenAIFinishReason(const QString& raw)
{
    if (raw == QLatin1String("stop"))
        return FinishReason::Stop;
    if (raw == QLatin1String("length"))
        return FinishReason::Length;
    if (raw == QLatin1String("content_filter"))
        return FinishReason::ContentFilter;
    if (raw == QLatin1String("tool_calls") || raw == QLatin1String("function_call"))
        return FinishReason::ToolCalls;
    return FinishReason::Other;
}

FinishReason mapAnthropicStopReason(const QString& raw)
{
    if (raw == QLatin1String("end_turn") || raw == QLatin1String("stop_sequence") || raw == QLatin1String("pause_turn"))
        return FinishReason::Stop;
    if (raw == QLatin1String("max_tokens") || raw == QLatin1String("model_context_window_exceeded"))
        return FinishReason::Length;
    if (raw == QLatin1String("tool_use"))
        return FinishReason::ToolCalls;
    if (raw == QLatin1String("refusal"))
        return FinishReason::ContentFilter;
    return FinishReason::Other;
}

// An empty or missing message falls through to the next form:
// {"error":{"message":""},"message":"x"} gives "x". A body that matches no form, or is not JSON,
// is returned as text of at most 300 characters plus the ellipsis.
QString providerMessageFromBody(const QByteArray& body)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject obj = doc.object();
        const QJsonValue error = obj.value(QLatin1String("error"));
        if (error.isObject()) {
            const QString message = error.toObject().value(QLatin1String("message")).toString();
            if (!message.isEmpty())
                return message;
        } else if (error.isString() && !error.toString().isEmpty()) {
            return error.toString();
        }
        const QString message = obj.value(QLatin1String("message")).toString();
        if (!message.isEmpty())
            return message;
    }
    return cutText(QString::fromUtf8(body).trimmed(), 300);
}

QString scrubSecret(QString text, const QString& secret)
{
    // Replacing a very short string would garble ordinary text that happens to contain it, so
    // fewer than 8 characters are left alone.
    if (secret.size() >= 8)
        text.replace(secret, QStringLiteral("[redacted]"));
    return text;
}

QString cutText(const QString& text, int maxChars)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++count == maxChars) {
            // Cuts at a grapheme boundary, so surrogate pairs and combining marks stay whole. With
            // maxChars 3, "abcdef" becomes "abc…", while "abc" ends exactly at the limit and is
            // returned unchanged.
            const qsizetype pos = finder.position();
            if (pos < text.size())
                return text.left(pos) + QChar(0x2026);
            return text;
        }
    }
    return text;
}

QUrl endpointUrl(const QString& baseURL, const QString& path)
{
    QUrl url(baseURL);
    QString p = url.path();
    // Trailing slashes are removed to avoid a double one: "/v1/" and "/v1" both give
    // "/v1/messages", and a bare "/" gives "/messages".
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    url.setPath(p + path);
    return url;
}

QString safeUrlText(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

} // namespace llm::detail
