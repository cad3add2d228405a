// OpenAI chat-completions: request body and streamed chunks. Serves every
// OpenAI-compatible server (hosted providers, Ollama, LM Studio).
#include "llm/detail/Dialect.h"
#include "llm/detail/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace llm::detail {

namespace {

// Plain text goes out as a bare string, anything else as an array of typed parts. std::get needs
// the first part to be a TextPart, which isPlainText() has to guarantee. Parts that are neither
// text nor image are left out.
QJsonValue userContent(const Message& m)
{
    if (m.isPlainText())
        return std::get<TextPart>(m.content.front()).text;
    QJsonArray parts;
    for (const auto& part : m.content) {
        if (const auto* t = std::get_if<TextPart>(&part)) {
            parts.append(QJsonObject{{"type", "text"}, {"text", t->text}});
        } else if (const auto* img = std::get_if<ImagePart>(&part)) {
            // The image travels inside the request as a data URL, such as data:image/png;base64
            // followed by the encoded bytes, which makes it about a third larger than the raw
            // data.
            const QString url = QStringLiteral("data:%1;base64,%2")
                                    .arg(img->mediaType, QString::fromLatin1(img->data.toBase64()));
            parts.append(QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", url}}}});
        }
    }
    return parts;
}

// One message does not always give one entry: a tool message gives one per result, and none if it
// holds no result.
void appendMessages(QJsonArray& out, const Message& m)
{
    switch (m.role) {
    case Role::System:
        out.append(QJsonObject{{"role", "system"}, {"content", m.textContent()}});
        break;
    case Role::User:
        out.append(QJsonObject{{"role", "user"}, {"content", userContent(m)}});
        break;
    case Role::Assistant: {
        // The content key is written even when the turn holds only tool calls; it is then an empty
        // string.
        QJsonObject msg{{"role", "assistant"}, {"content", m.textContent()}};
        QJsonArray calls;
        for (const auto& part : m.content) {
            if (const auto* c = std::get_if<ToolCallPart>(&part)) {
                // The arguments are JSON text inside a string, not a nested object: an input of
                // {"a":1} is sent as "{\"a\":1}". The decoder below reads them back in the same
                // form.
                calls.append(QJsonObject{
                    {"id", c->toolCallId},
                    {"type", "function"},
                    {"function", QJsonObject{{"name", c->toolName}, {"arguments", jsonToCompactText(c->input)}}}});
            }
        }
        if (!calls.isEmpty())
            msg.insert(QLatin1String("tool_calls"), calls);
        out.append(msg);
        break;
    }
    // The id ties each result to the assistant's call, so it must be the one sent in tool_calls.
    case Role::Tool:
        for (const auto& part : m.content) {
            if (const auto* r = std::get_if<ToolResultPart>(&part)) {
                out.append(QJsonObject{
                    {"role", "tool"}, {"tool_call_id", r->toolCallId}, {"content", r->output.toText()}});
            }
        }
        break;
    }
}

} // namespace

// Fills *out from the model and the step. The separate system prompt goes in front of the
// conversation, ahead of system messages within it.
std::optional<Error> buildOpenAIRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out)
{
    QJsonArray messages;
    if (request.system && !request.system->isEmpty())
        messages.append(QJsonObject{{"role", "system"}, {"content", *request.system}});
    for (const auto& m : request.messages)
        appendMessages(messages, m);

    // include_usage asks for token counts in a streamed chunk of their own, which comes after the
    // one with the finish reason. The decoder therefore keeps reading past the finish reason.
    QJsonObject body{
        {"model", model.modelId()},
        {"messages", messages},
        {"stream", true},
        {"stream_options", QJsonObject{{"include_usage", true}}},
    };
    // Settings that are not set are left out of the body, so the server's own defaults apply.
    const CallSettings& s = request.settings;
    if (s.maxOutputTokens)
        body.insert(QLatin1String("max_tokens"), *s.maxOutputTokens);
    if (s.temperature)
        body.insert(QLatin1String("temperature"), *s.temperature);
    if (s.topP)
        body.insert(QLatin1String("top_p"), *s.topP);
    if (s.presencePenalty)
        body.insert(QLatin1String("presence_penalty"), *s.presencePenalty);
    if (s.frequencyPenalty)
        body.insert(QLatin1String("frequency_penalty"), *s.frequencyPenalty);
    if (s.topK)
        qCDebug(lcLlm) << "leaving out setting=topK dialect=openai";

    if (request.tools && !request.tools->isEmpty()) {
        QJsonArray tools;
        for (auto it = request.tools->cbegin(); it != request.tools->cend(); ++it) {
            QJsonObject schema = it->inputSchema;
            // A tool without a schema is declared as taking an object with no properties, so that
            // parameters is still a valid schema.
            if (schema.isEmpty())
                schema = QJsonObject{{"type", "object"}, {"properties", QJsonObject{}}};
            QJsonObject fn{{"name", it.key()}, {"parameters", schema}};
            if (!it->description.isEmpty())
                fn.insert(QLatin1String("description"), it->description);
            tools.append(QJsonObject{{"type", "function"}, {"function", fn}});
        }
        body.insert(QLatin1String("tools"), tools);
        if (request.toolChoice == ToolChoice::Auto)
            body.insert(QLatin1String("tool_choice"), QStringLiteral("auto"));
    }

    out->url = endpointUrl(model.baseURL(), QStringLiteral("/chat/completions"));
    // Drops what an earlier use of *out may have left behind.
    out->headers.clear();
    out->addHeader("Content-Type", "application/json");
    out->addHeader("Accept", "text/event-stream");
    out->addHeader("Authorization", "Bearer " + model.settings().apiKey.toUtf8());
    // The caller's headers come after the built-in ones. performStep() sets the headers in list
    // order, and setRawHeader() replaces an earlier value of the same name.
    for (auto it = model.settings().headers.cbegin(); it != model.settings().headers.cend(); ++it)
        out->addHeader(it.key().toUtf8(), it.value().toUtf8());
    out->body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return std::nullopt;
}

namespace {

// Turns the chunks of one response into stream parts and gathers the same content in m_result.
// Text and reasoning are passed on as they arrive; tool calls are also collected until closeAll()
// can parse their arguments. performStep() may call feed() on a worker thread, so nothing here may
// depend on the thread it runs on.
class OpenAIDecoder final : public ResponseDecoder
{
public:
    explicit OpenAIDecoder(PartSink sink)
        : ResponseDecoder(std::move(sink))
    {
    }

    // True only after [DONE]. performStep() stops reading at that point, so answering true at the
    // finish reason would lose a usage chunk that follows it.
    bool complete() const override { return m_done; }

protected:
    void onEvent(const SseEvent& ev) override
    {
        if (!ev.hasData || m_done)
            return;
        // The end marker is not JSON and has to be caught before parsing.
        if (ev.data == "[DONE]") {
            m_done = true;
            closeAll();
            return;
        }
        json::Value chunk;
        if (!parseEvent(ev.data, &chunk))
            return;
        // These are views that own no text, so they are used only within this call; whatever must
        // last is copied out with toString(). One pass over the chunk finds all three.
        json::Value error, usage, choices;
        chunk.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "choices")
                choices = v;
            else if (key == "usage")
                usage = v;
            else if (key == "error")
                error = v;
        });
        // A null error counts as none. The error may be an object with a message or a bare string;
        // any other form ends up with the general text.
        if (error.isValid() && !error.isNull()) {
            QString message = error.isObject() ? error.member("message").toString() : error.toString();
            if (message.isEmpty())
                message = QStringLiteral("The provider reported an error");
            fail(Error::provider(message));
            return;
        }
        // Read apart from the choices, because the usage chunk usually has an empty choices array.
        // A null usage is passed over and keeps the counts already read.
        if (usage.isObject())
            readUsage(toObject(usage));
        choices.forEachElement([&](const json::Value& choice) {
            json::Value index, delta, finish;
            choice.forEachMember([&](std::string_view key, const json::Value& v) {
                if (key == "delta")
                    delta = v;
                else if (key == "finish_reason")
                    finish = v;
                else if (key == "index")
                    index = v;
            });
            // Only the first choice is read; one without an index counts as 0. Mixing in others
            // would interleave separate answers.
            if (index.toInt(0) != 0)
                return;
            // The delta comes before the finish reason, as one chunk may hold both. closeAll()
            // closes the tool calls, and fragments read after that would be dropped.
            if (delta.isObject())
                readDelta(delta);
            if (finish.isString() && !finish.isString("")) {
                const QString raw = finish.toString();
                m_result.rawFinishReason = raw;
                m_result.finishReason = mapOpenAIFinishReason(raw);
                closeAll();
            }
        });
    }

    void onEnd() override
    {
        // Some servers omit [DONE]; a chunk with a finish reason is enough.
        if (!m_done && !m_result.finishReason) {
            // Blocks still open get no end part here, and half-collected tool calls are never
            // reported as calls.
            fail(Error::invalidResponse(QStringLiteral("The response ended before it was complete")));
            return;
        }
        closeAll();
    }

private:
    // A tool call put together from fragments that share an index. started means ToolInputStart
    // has gone out, after which id and name stay fixed; closed means later fragments are ignored.
    struct PendingCall
    {
        int index = 0;
        QString id;
        QString name;
        QString arguments;
        bool started = false;
        bool closed = false;
    };

    // Replaces the earlier counts instead of adding to them, so the last usage chunk counts.
    void readUsage(const QJsonObject& u)
    {
        Usage usage;
        // A missing or non-numeric count stays unset, which keeps "not reported" apart from 0.
        auto num = [](const QJsonObject& o, const char* key) -> std::optional<qint64> {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isDouble())
                return qint64(v.toDouble());
            return std::nullopt;
        };
        usage.inputTokens = num(u, "prompt_tokens");
        usage.outputTokens = num(u, "completion_tokens");
        usage.totalTokens = num(u, "total_tokens");
        // With 12 input and 30 output tokens and no total from the server, the total becomes 42.
        if (!usage.totalTokens && usage.inputTokens && usage.outputTokens)
            usage.totalTokens = *usage.inputTokens + *usage.outputTokens;
        usage.reasoningTokens = num(u.value(QLatin1String("completion_tokens_details")).toObject(), "reasoning_tokens");
        usage.cachedInputTokens = num(u.value(QLatin1String("prompt_tokens_details")).toObject(), "cached_tokens");
        m_result.usage = usage;
    }

    void readDelta(const json::Value& delta)
    {
        json::Value reasoningContent, reasoning, content, toolCalls;
        delta.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "content")
                content = v;
            else if (key == "reasoning_content")
                reasoningContent = v;
            else if (key == "reasoning")
                reasoning = v;
            else if (key == "tool_calls")
                toolCalls = v;
        });
        // Servers use either name for the reasoning text. reasoning_content is preferred when it
        // is a string, and reasoning stands in when it is absent or null.
        if (!reasoningContent.isString())
            reasoningContent = reasoning;
        // Empty strings open no block, so a reader does not see one without content.
        if (reasoningContent.isString() && !reasoningContent.isString("")) {
            if (!m_reasoningOpen) {
                m_reasoningOpen = true;
                emitPart(ReasoningStart{reasoningId()});
            }
            QString text = reasoningContent.toString();
            m_result.reasoning += text;
            emitPart(ReasoningDelta{reasoningId(), std::move(text)});
        }

        if (content.isString() && !content.isString("")) {
            // Reasoning ends before text begins. The text block, in contrast, stays open across
            // tool calls and keeps its id until closeAll().
            closeReasoning();
            if (!m_textOpen) {
                m_textOpen = true;
                emitPart(TextStart{textId()});
            }
            QString text = content.toString();
            m_result.text += text;
            emitPart(TextDelta{textId(), std::move(text)});
        }

        // The place within this delta stands in for a missing index: two calls without one are
        // taken as 0 and 1.
        int position = 0;
        toolCalls.forEachElement([&](const json::Value& call) { readToolCallDelta(call, position++); });
    }

    void readToolCallDelta(const json::Value& d, int position)
    {
        if (!d.isObject())
            return;
        closeReasoning();
        json::Value indexValue, idValue, function;
        d.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "index")
                indexValue = v;
            else if (key == "id")
                idValue = v;
            else if (key == "function")
                function = v;
        });
        const int index = int(indexValue.toInt(position));
        PendingCall* call = nullptr;
        for (auto& c : m_calls)
            if (c.index == index)
                call = &c;
        if (!call) {
            m_calls.append(PendingCall{});
            // The pointer holds only until the list grows again; nothing below appends to it.
            call = &m_calls.last();
            call->index = index;
        }
        // The finished call has already been handed out, so its arguments must not change any
        // more.
        if (call->closed)
            return;
        // The first non-empty id is kept. Later fragments often carry only the index and more
        // arguments.
        if (call->id.isEmpty() && idValue.isString() && !idValue.isString(""))
            call->id = idValue.toString();
        json::Value name, args;
        function.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "name")
                name = v;
            else if (key == "arguments")
                args = v;
        });
        if (call->name.isEmpty() && name.isString() && !name.isString(""))
            call->name = name.toString();
        // The start part needs a name, so it waits for one. Arguments that came earlier were held
        // in the call and follow at once as a single delta.
        if (!call->started && !call->name.isEmpty()) {
            // Without an id from the server the call gets one of its own, starting with call_1,
            // since its result must later refer to it.
            if (call->id.isEmpty())
                call->id = QStringLiteral("call_%1").arg(++m_generatedIds);
            call->started = true;
            emitPart(ToolInputStart{call->id, call->name});
            if (!call->arguments.isEmpty())
                emitPart(ToolInputDelta{call->id, call->arguments});
        }
        QString fragment;
        if (args.isString())
            fragment = args.toString();
        else if (args.isObject()) // a few servers send the arguments as an object
            fragment = QString::fromUtf8(args.raw().data(), args.raw().size());
        if (!fragment.isEmpty()) {
            // Added to the call before the fragment is moved into the part. Without a name yet,
            // the text only collects here.
            call->arguments += fragment;
            if (call->started)
                emitPart(ToolInputDelta{call->id, std::move(fragment)});
        }
    }

    void closeReasoning()
    {
        if (m_reasoningOpen) {
            m_reasoningOpen = false;
            emitPart(ReasoningEnd{reasoningId()});
            // The id moves on only after the end part has used it: reasoning-0 is closed, then a
            // later block opens as reasoning-1.
            m_reasoningId = QStringLiteral("reasoning-%1").arg(++m_reasoningBlock);
        }
    }

    // Runs at the finish reason, at [DONE] and at the end of the stream. The open flags and each
    // call's closed mark keep repeated runs from sending an end part or a call twice.
    void closeAll()
    {
        closeReasoning();
        if (m_textOpen) {
            m_textOpen = false;
            emitPart(TextEnd{textId()});
        }
        for (auto& call : m_calls) {
            if (call.closed)
                continue;
            call.closed = true;
            if (!call.started) {
                if (call.name.isEmpty())
                    continue; // never named: nothing to call
                call.id = call.id.isEmpty() ? QStringLiteral("call_%1").arg(++m_generatedIds) : call.id;
                emitPart(ToolInputStart{call.id, call.name});
            }
            emitPart(ToolInputEnd{call.id});
            CollectedToolCall collected{call.id, call.name, call.arguments, {}, true};
            // Tools without parameters are often called with no argument text at all, which counts
            // as an empty object.
            if (call.arguments.trimmed().isEmpty()) {
                collected.input = QJsonObject{};
            } else if (!parseJsonText(call.arguments.toUtf8(), &collected.input)) {
                // Arguments that do not parse, such as a cut-off {"city":, are kept as raw text
                // and marked invalid. The call is still reported, so the receiver can see what was
                // sent.
                collected.input = call.arguments;
                collected.inputValid = false;
            }
            m_result.toolCalls.append(collected);
            emitPart(ToolCall{collected.id, collected.name, collected.input});
        }
    }

    const QString& textId() const { return m_textId; }
    const QString& reasoningId() const { return m_reasoningId; }

    QList<PendingCall> m_calls;
    bool m_textOpen = false;
    bool m_reasoningOpen = false;
    // Set by the end marker alone; a finish reason is recorded in m_result instead.
    bool m_done = false;
    int m_reasoningBlock = 0;
    QString m_textId = QStringLiteral("txt-0");
    QString m_reasoningId = QStringLiteral("reasoning-0");
    // Counts within this decoder, so generated ids are unique only within one response.
    int m_generatedIds = 0;
};

} // namespace

// A decoder holds the state of a single response, so each attempt needs a new one, as
// performStep() does.
std::unique_ptr<ResponseDecoder> makeOpenAIDecoder(PartSink sink)
{
    return std::make_unique<OpenAIDecoder>(std::move(sink));
}

} // namespace llm::detail
