// Anthropic Messages: request body and streamed events.
#include "llm/detail/Dialect.h"
#include "llm/detail/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace llm::detail {

namespace {

// Base64 output is plain ASCII, so going through Latin-1 loses nothing.
QJsonObject imageBlock(const ImagePart& img)
{
    return QJsonObject{{"type", "image"},
                       {"source", QJsonObject{{"type", "base64"},
                                              {"media_type", img.mediaType},
                                              {"data", QString::fromLatin1(img.data.toBase64())}}}};
}

// The failure flag is written for failed results and left out otherwise. The call id ties the
// result to the tool_use block that blocksOf wrote for the assistant turn.
QJsonObject toolResultBlock(const ToolResultPart& r)
{
    QJsonObject block{{"type", "tool_result"}, {"tool_use_id", r.toolCallId}, {"content", r.output.toText()}};
    if (r.output.isError())
        block.insert(QLatin1String("is_error"), true);
    return block;
}

// Blocks of one message; the API refuses empty text blocks, so they are left out.
QJsonArray blocksOf(const Message& m)
{
    // Parts that don't fit the message's role are dropped without an error, so the array may come
    // back empty even when the message had content.
    QJsonArray blocks;
    for (const auto& part : m.content) {
        if (const auto* t = std::get_if<TextPart>(&part)) {
            if (!t->text.isEmpty())
                blocks.append(QJsonObject{{"type", "text"}, {"text", t->text}});
        } else if (const auto* img = std::get_if<ImagePart>(&part)) {
            if (m.role == Role::User)
                blocks.append(imageBlock(*img));
        } else if (const auto* r = std::get_if<ReasoningPart>(&part)) {
            // Thinking goes back only as the provider signed it.
            if (m.role == Role::Assistant && !r->signature.isEmpty())
                blocks.append(QJsonObject{{"type", "thinking"}, {"thinking", r->text}, {"signature", r->signature}});
        } else if (const auto* c = std::get_if<ToolCallPart>(&part)) {
            // The input field must be an object. A call whose arguments did not parse carries its
            // raw text as a string (see onBlockStop), and that goes back as an empty object.
            if (m.role == Role::Assistant)
                blocks.append(QJsonObject{{"type", "tool_use"},
                                          {"id", c->toolCallId},
                                          {"name", c->toolName},
                                          {"input", c->input.isObject() ? c->input.toObject() : QJsonObject{}}});
        } else if (const auto* r = std::get_if<ToolResultPart>(&part)) {
            // Tests for "not assistant" rather than one role, which matches the role mapping in
            // buildAnthropicRequest: whatever is neither system nor assistant travels as a user
            // turn.
            if (m.role != Role::Assistant)
                blocks.append(toolResultBlock(*r));
        }
    }
    return blocks;
}

} // namespace

// Overwrites the url, headers and body of out. It has no failure path of its own: buildRequest
// checks the model id and base URL before calling it.
std::optional<Error> buildAnthropicRequest(const LanguageModel& model, const StepRequest& request, HttpRequest* out)
{
    // The system prompt is one top-level field here, not a message. The request's own prompt comes
    // first, then the system messages in their order.
    QStringList systemTexts;
    if (request.system && !request.system->isEmpty())
        systemTexts.append(*request.system);

    QJsonArray messages;
    QString lastRole;
    for (const auto& m : request.messages) {
        // A system message is lifted out wherever it stands in the conversation, so it does not
        // interrupt the turns around it.
        if (m.role == Role::System) {
            const QString text = m.textContent();
            if (!text.isEmpty())
                systemTexts.append(text);
            continue;
        }
        // A message left without blocks is skipped before lastRole changes. With user, empty
        // assistant, user, the two user messages therefore still merge into one turn.
        const QJsonArray blocks = blocksOf(m);
        if (blocks.isEmpty())
            continue;
        // Tool results travel as user turns; consecutive turns of one role merge.
        const QString role = m.role == Role::Assistant ? QStringLiteral("assistant") : QStringLiteral("user");
        if (role == lastRole && !messages.isEmpty()) {
            // Qt's JSON containers hand out copies, so the extended content has to be put back
            // into the object and the object back into the array; otherwise the appended blocks
            // would be lost.
            QJsonObject last = messages.last().toObject();
            QJsonArray content = last.value(QLatin1String("content")).toArray();
            for (const auto& b : blocks)
                content.append(b);
            last.insert(QLatin1String("content"), content);
            messages.replace(messages.size() - 1, last);
        } else {
            messages.append(QJsonObject{{"role", role}, {"content", blocks}});
            lastRole = role;
        }
    }

    const CallSettings& s = request.settings;
    // The max_tokens field is required, so a default stands in when the caller set no limit. The
    // optional sampling settings below are added just when they hold a value.
    QJsonObject body{
        {"model", model.modelId()},
        {"messages", messages},
        {"max_tokens", s.maxOutputTokens.value_or(anthropicDefaultMaxTokens)},
        {"stream", true},
    };
    // Texts are separated by a blank line: a prompt "A" and a system message "B" give "A\n\nB".
    if (!systemTexts.isEmpty())
        body.insert(QLatin1String("system"), systemTexts.join(QStringLiteral("\n\n")));
    if (s.temperature)
        body.insert(QLatin1String("temperature"), *s.temperature);
    if (s.topP)
        body.insert(QLatin1String("top_p"), *s.topP);
    if (s.topK)
        body.insert(QLatin1String("top_k"), *s.topK);
    // The two penalties have no counterpart in this request, so they are logged and not sent; the
    // call goes ahead without them.
    if (s.presencePenalty)
        qCDebug(lcLlm) << "leaving out setting=presencePenalty dialect=anthropic";
    if (s.frequencyPenalty)
        qCDebug(lcLlm) << "leaving out setting=frequencyPenalty dialect=anthropic";

    // tool_choice is set inside this branch because it has no meaning without a tools list.
    if (request.tools && !request.tools->isEmpty()) {
        QJsonArray tools;
        for (auto it = request.tools->cbegin(); it != request.tools->cend(); ++it) {
            QJsonObject schema = it->inputSchema;
            // A tool declared without a schema still needs one on the wire, so it is described as
            // an object with no properties.
            if (schema.isEmpty())
                schema = QJsonObject{{"type", "object"}, {"properties", QJsonObject{}}};
            QJsonObject tool{{"name", it.key()}, {"input_schema", schema}};
            if (!it->description.isEmpty())
                tool.insert(QLatin1String("description"), it->description);
            tools.append(tool);
        }
        body.insert(QLatin1String("tools"), tools);
        if (request.toolChoice == ToolChoice::Auto)
            body.insert(QLatin1String("tool_choice"), QJsonObject{{"type", "auto"}});
    }

    out->url = endpointUrl(model.baseURL(), QStringLiteral("/messages"));
    out->headers.clear();
    out->addHeader("Content-Type", "application/json");
    out->addHeader("Accept", "text/event-stream");
    out->addHeader("x-api-key", model.settings().apiKey.toUtf8());
    out->addHeader("anthropic-version", AnthropicProvider::apiVersion);
    // The model's own headers come last, after the fixed ones.
    for (auto it = model.settings().headers.cbegin(); it != model.settings().headers.cend(); ++it)
        out->addHeader(it.key().toUtf8(), it.value().toUtf8());
    out->body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return std::nullopt;
}

namespace {

// Decodes the streamed events of one response. Each content block goes through start, deltas and
// stop, matched by the index the provider sends. Every step does two things: it adds to m_result
// for the agent loop and emits a part to the sink, and both must stay in agreement. Tool input is
// collected as text and parsed when its block closes.
class AnthropicDecoder final : public ResponseDecoder
{
public:
    explicit AnthropicDecoder(PartSink sink)
        : ResponseDecoder(std::move(sink))
    {
    }

    // Turns true on message_stop, not on a stop reason; onEnd accepts either as a proper end.
    bool complete() const override { return m_stopped; }

protected:
    void onEvent(const SseEvent& ev) override
    {
        if (m_stopped)
            return;
        // Without data the event's name is all there is to go by. Names other than these two are
        // ignored instead of failing the response as malformed JSON.
        if (!ev.hasData) {
            if (ev.type == "message_stop")
                m_stopped = true;
            else if (ev.type == "error")
                fail(Error::provider(QStringLiteral("The provider reported an error")));
            return;
        }
        json::Value root;
        if (!parseEvent(ev.data, &root))
            return;
        json::Value typeValue, index, delta;
        root.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "type")
                typeValue = v;
            else if (key == "index")
                index = v;
            else if (key == "delta")
                delta = v;
        });
        // Deltas are nearly every event: read them without building a DOM
        // or decoding the type tag.
        const bool typed = typeValue.isString() && !typeValue.isString("");
        // The type inside the data takes precedence; the SSE event name is used when that type is
        // missing or empty.
        if (typed ? typeValue.isString("content_block_delta") : ev.type == "content_block_delta") {
            onBlockDelta(int(index.toInt(-1)), delta);
            return;
        }
        if (typed ? typeValue.isString("ping") : ev.type == "ping")
            return;
        const QString type = typed ? typeValue.toString() : QString::fromUtf8(ev.type.data(), ev.type.size());
        // The remaining events are few per response, so the cost of a full DOM is acceptable here.
        const QJsonObject obj = toObject(root);
        if (type == QLatin1String("content_block_start"))
            onBlockStart(obj);
        else if (type == QLatin1String("content_block_stop"))
            onBlockStop(obj.value(QLatin1String("index")).toInt(-1));
        else if (type == QLatin1String("message_start"))
            readUsage(obj.value(QLatin1String("message")).toObject().value(QLatin1String("usage")).toObject());
        else if (type == QLatin1String("message_delta"))
            onMessageDelta(obj);
        else if (type == QLatin1String("message_stop"))
            m_stopped = true;
        else if (type == QLatin1String("error")) {
            // Errors may arrive in the middle of a stream that began with a success status. Parts
            // already emitted stand; fail() makes the base class ignore the input that follows.
            QString message = obj.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
            if (message.isEmpty())
                message = QStringLiteral("The provider reported an error");
            fail(Error::provider(message));
        }
        // Unknown events: nothing.
    }

    // A body that ends after a stop reason but before message_stop is accepted. With neither, the
    // response counts as cut off, and open blocks stay unclosed so that a half-received tool call
    // is not reported as a finished one.
    void onEnd() override
    {
        if (!m_stopped && !m_result.finishReason) {
            fail(Error::invalidResponse(QStringLiteral("The response ended before it was complete")));
            return;
        }
        // onBlockStop changes flags inside m_blocks but does not add or remove entries, so calling
        // it during this loop is valid.
        for (const auto& b : m_blocks)
            if (b.open)
                onBlockStop(b.index);
    }

private:
    // Blocks of an unknown type are recorded as Other, so their deltas and stops find a block and
    // are dropped quietly.
    enum class BlockType { Text, Thinking, ToolUse, Other };
    struct Block
    {
        int index = -1;
        BlockType type = BlockType::Other;
        QString id; // part id, or the tool call id
        QString name;
        // The tool input's JSON text so far. Fragments may split anywhere, so it need not parse
        // before the block stops.
        QString json;
        // Cleared by onBlockStop; later deltas and stops for the block are then ignored.
        bool open = true;
    };

    // Searches from the back, since deltas usually belong to the newest block; if an index is
    // reused, the latest block wins. The pointer is valid until the next append to m_blocks, and
    // it is null for an index that was not started.
    Block* block(int index)
    {
        for (qsizetype i = m_blocks.size() - 1; i >= 0; --i)
            if (m_blocks[i].index == index)
                return &m_blocks[i];
        return nullptr;
    }

    // Registers the block before emitting its start part. A missing index becomes -1, the same
    // fallback that deltas and stops use, so such events still find each other.
    void onBlockStart(const QJsonObject& obj)
    {
        const int index = obj.value(QLatin1String("index")).toInt(-1);
        const QJsonObject cb = obj.value(QLatin1String("content_block")).toObject();
        const QString type = cb.value(QLatin1String("type")).toString();
        Block b;
        b.index = index;
        if (type == QLatin1String("text")) {
            b.type = BlockType::Text;
            b.id = QString::number(index);
            m_blocks.append(b);
            emitPart(TextStart{b.id});
            const QString initial = cb.value(QLatin1String("text")).toString();
            // Text carried by the start event is treated as a first delta; without this it would
            // be missing from both the result and the stream.
            if (!initial.isEmpty()) {
                m_result.text += initial;
                emitPart(TextDelta{b.id, initial});
            }
        } else if (type == QLatin1String("thinking")) {
            b.type = BlockType::Thinking;
            b.id = QString::number(index);
            m_blocks.append(b);
            emitPart(ReasoningStart{b.id});
            const QString initial = cb.value(QLatin1String("thinking")).toString();
            if (!initial.isEmpty()) {
                m_result.reasoning += initial;
                emitPart(ReasoningDelta{b.id, initial});
            }
        } else if (type == QLatin1String("tool_use")) {
            b.type = BlockType::ToolUse;
            b.id = cb.value(QLatin1String("id")).toString();
            // The tool result must name its call, so a call without an id gets one made from its
            // index: index 2 gives "toolu_2".
            if (b.id.isEmpty())
                b.id = QStringLiteral("toolu_%1").arg(index);
            b.name = cb.value(QLatin1String("name")).toString();
            const QJsonObject initial = cb.value(QLatin1String("input")).toObject();
            // An empty object here is a placeholder for input that follows in deltas. Storing it
            // would put "{}" in front of the fragments, and "{}{"a":1}" is not valid JSON.
            if (!initial.isEmpty())
                b.json = jsonToCompactText(initial);
            m_blocks.append(b);
            emitPart(ToolInputStart{b.id, b.name});
        } else {
            b.type = BlockType::Other;
            m_blocks.append(b);
        }
    }

    // Handles the most frequent event, so it reads the members in one pass over the scanned value.
    // Deltas for unknown or closed blocks are ignored.
    void onBlockDelta(int index, const json::Value& delta)
    {
        Block* b = block(index);
        if (!b || !b->open)
            return;
        json::Value type, text, thinking, signature, partialJson;
        delta.forEachMember([&](std::string_view key, const json::Value& v) {
            if (key == "type")
                type = v;
            else if (key == "text")
                text = v;
            else if (key == "thinking")
                thinking = v;
            else if (key == "signature")
                signature = v;
            else if (key == "partial_json")
                partialJson = v;
        });
        // The delta's type and the block's type must both match; a text delta sent to a tool
        // block, for instance, changes nothing.
        if (type.isString("text_delta") && b->type == BlockType::Text) {
            QString t = text.toString();
            // Added to the result first, because the string is moved away in the next statement.
            m_result.text += t;
            emitPart(TextDelta{b->id, std::move(t)});
        } else if (type.isString("thinking_delta") && b->type == BlockType::Thinking) {
            QString t = thinking.toString();
            m_result.reasoning += t;
            emitPart(ReasoningDelta{b->id, std::move(t)});
        } else if (type.isString("signature_delta") && b->type == BlockType::Thinking) {
            // No part is emitted for the signature. It is kept for assistantMessage(), which sends
            // it back with the thinking it belongs to.
            m_result.reasoningSignature += signature.toString();
        } else if (type.isString("input_json_delta") && b->type == BlockType::ToolUse) {
            QString fragment = partialJson.toString();
            if (!fragment.isEmpty()) {
                b->json += fragment;
                emitPart(ToolInputDelta{b->id, std::move(fragment)});
            }
        }
    }

    // Closes a block once and emits its end part. It is reached from the provider's stop event and
    // from onEnd, for blocks that got none.
    void onBlockStop(int index)
    {
        Block* b = block(index);
        if (!b || !b->open)
            return;
        // Cleared before anything is emitted, so a repeated stop cannot report the same tool call
        // twice.
        b->open = false;
        switch (b->type) {
        case BlockType::Text:
            emitPart(TextEnd{b->id});
            break;
        case BlockType::Thinking:
            emitPart(ReasoningEnd{b->id});
            break;
        case BlockType::ToolUse: {
            emitPart(ToolInputEnd{b->id});
            CollectedToolCall call{b->id, b->name, b->json, {}, true};
            // A tool without parameters may send no input at all. That counts as a valid empty
            // object, while rawInput keeps the text as received.
            if (b->json.trimmed().isEmpty()) {
                call.input = QJsonObject{};
            } else if (!parseJsonText(b->json.toUtf8(), &call.input)) {
                // Input that does not parse is kept as a string and marked invalid. The call is
                // still collected and emitted, which leaves the decision to whoever runs the
                // tools.
                call.input = b->json;
                call.inputValid = false;
            }
            m_result.toolCalls.append(call);
            emitPart(ToolCall{call.id, call.name, call.input});
            break;
        }
        case BlockType::Other:
            break;
        }
    }

    // Carries the stop reason and the later token counts. Both the raw reason and its mapped value
    // are kept, as several raw reasons share one mapped value.
    void onMessageDelta(const QJsonObject& obj)
    {
        const QJsonValue stop = obj.value(QLatin1String("delta")).toObject().value(QLatin1String("stop_reason"));
        // A null or empty stop_reason leaves the finish reason unset, which matters because onEnd
        // reads it as a sign of completeness.
        if (stop.isString() && !stop.toString().isEmpty()) {
            m_result.rawFinishReason = stop.toString();
            m_result.finishReason = mapAnthropicStopReason(stop.toString());
        }
        readUsage(obj.value(QLatin1String("usage")).toObject());
    }

    // Usage arrives in pieces, so a field that is absent or not a number keeps its earlier value.
    // If message_start gives 10 input and 1 output tokens and message_delta gives 25 output
    // tokens, the total goes from 11 to 35.
    void readUsage(const QJsonObject& u)
    {
        auto take = [&](const char* key, std::optional<qint64>& into) {
            const QJsonValue v = u.value(QLatin1String(key));
            if (v.isDouble())
                into = qint64(v.toDouble());
        };
        Usage& usage = m_result.usage;
        take("input_tokens", usage.inputTokens);
        take("output_tokens", usage.outputTokens);
        take("cache_read_input_tokens", usage.cachedInputTokens);
        // Recomputed from the merged values on each call, not added up. Cached tokens are reported
        // separately and are not part of this sum.
        if (usage.inputTokens || usage.outputTokens)
            usage.totalTokens = usage.inputTokens.value_or(0) + usage.outputTokens.value_or(0);
    }

    // In order of arrival. Closed blocks stay in the list, marked by their open flag.
    QList<Block> m_blocks;
    bool m_stopped = false;
};

} // namespace

std::unique_ptr<ResponseDecoder> makeAnthropicDecoder(PartSink sink)
{
    return std::make_unique<AnthropicDecoder>(std::move(sink));
}

} // namespace llm::detail
