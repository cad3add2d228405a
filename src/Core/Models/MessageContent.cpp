/*
 * Converts context blocks, tool calls and answer segments to and from JSON. Each type codes one
 * element, and the templates lift that to a whole array, so the public encode and decode functions
 * are mostly thin wrappers around them. Decoding runs from bytes to array to element to field. One
 * optional error object is handed down that path, and a failure at any level comes back up as an
 * empty optional. The exception is the segment encoder, which writes its bytes directly and must
 * stay in step with MessageSegment::toJson and fromJson.
 */
#include "Core/Models/MessageContent.h"

using JsonCoding::canonicallyEqual;
using JsonCoding::requiredString;

namespace {

// Separates two failures for the caller: a JSON null is reported as valueNotFound, while a string,
// number, array or other non-object is a typeMismatch.
std::optional<QJsonObject> requireObject(const QJsonValue& json, DecodingError* error)
{
    if (!json.isObject()) {
        setDecodingError(error, json.isNull() ? DecodingError::valueNotFound : DecodingError::typeMismatch,
                         QStringLiteral("Expected to decode an object but found %1 instead.")
                             .arg(JsonCoding::typeName(json)));
        return std::nullopt;
    }
    return json.toObject();
}

// Stops at the first element that fails and drops those already decoded. An empty array is a
// success and gives an empty list, so callers must test the optional and not the list's size.
template <typename T>
std::optional<QList<T>> decodeList(const QJsonArray& array, DecodingError* error)
{
    QList<T> result;
    result.reserve(array.size());
    for (const QJsonValue& element : array) {
        auto value = T::fromJson(element, error);
        if (!value)
            return std::nullopt;
        result.append(std::move(*value));
    }
    return result;
}

// Malformed bytes and a bad element both end as an empty optional; only the error object can tell
// them apart.
template <typename T>
std::optional<QList<T>> decodeDocument(const QByteArray& bytes, DecodingError* error)
{
    auto array = JsonCoding::parseArray(bytes, error);
    if (!array)
        return std::nullopt;
    return decodeList<T>(*array, error);
}

template <typename T>
QJsonArray toArray(const QList<T>& list)
{
    QJsonArray array;
    for (const T& element : list)
        array.append(element.toJson());
    return array;
}

// The reader and toJson share these keys. The segment encoder below spells the same names as plain
// literals, so a change here has to be repeated there or encoded segments will no longer decode.
const QString kText = QStringLiteral("text");
const QString kReasoning = QStringLiteral("reasoning");
const QString kToolCalls = QStringLiteral("toolCalls");
const QString kPayload = QStringLiteral("_0");

} // namespace

QJsonObject ContextBlock::toJson() const
{
    return QJsonObject{{QStringLiteral("label"), label},
                       {QStringLiteral("placeholder"), placeholder},
                       {QStringLiteral("content"), content}};
}

std::optional<ContextBlock> ContextBlock::fromJson(const QJsonValue& json, DecodingError* error)
{
    auto object = requireObject(json, error);
    if (!object)
        return std::nullopt;
    auto label = requiredString(*object, QStringLiteral("label"), error);
    auto placeholder = requiredString(*object, QStringLiteral("placeholder"), error);
    auto content = requiredString(*object, QStringLiteral("content"), error);
    // Every field is mandatory: a block is built only when all three strings were obtained, never
    // with defaults filled in.
    if (!label || !placeholder || !content)
        return std::nullopt;
    return ContextBlock{*label, *placeholder, *content};
}

// Text equality is left to canonicallyEqual and not to QString's own operator, so these records
// follow the same notion of equal text as the others in this file.
bool operator==(const ContextBlock& a, const ContextBlock& b)
{
    return canonicallyEqual(a.label, b.label) && canonicallyEqual(a.placeholder, b.placeholder)
           && canonicallyEqual(a.content, b.content);
}

QJsonObject ToolCallRecord::toJson() const
{
    return QJsonObject{{QStringLiteral("toolCallId"), toolCallId},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("input"), input},
                       {QStringLiteral("result"), result}};
}

// The input and result fields are read as strings, so any JSON they contain stays unparsed text
// here.
std::optional<ToolCallRecord> ToolCallRecord::fromJson(const QJsonValue& json, DecodingError* error)
{
    auto object = requireObject(json, error);
    if (!object)
        return std::nullopt;
    auto id = requiredString(*object, QStringLiteral("toolCallId"), error);
    auto name = requiredString(*object, QStringLiteral("name"), error);
    auto input = requiredString(*object, QStringLiteral("input"), error);
    auto result = requiredString(*object, QStringLiteral("result"), error);
    if (!id || !name || !input || !result)
        return std::nullopt;
    return ToolCallRecord{*id, *name, *input, *result};
}

bool operator==(const ToolCallRecord& a, const ToolCallRecord& b)
{
    return canonicallyEqual(a.toolCallId, b.toolCallId) && canonicallyEqual(a.name, b.name)
           && canonicallyEqual(a.input, b.input) && canonicallyEqual(a.result, b.result);
}

// Private, so the three factories are the only way to pair a kind with its payload. They leave the
// payload that does not belong to the kind empty, which the accessors in the header promise.
MessageSegment::MessageSegment(Kind kind, QString text, QList<ToolCallRecord> calls)
    : m_kind(kind)
    , m_text(std::move(text))
    , m_toolCalls(std::move(calls))
{
}

MessageSegment MessageSegment::makeText(QString text)
{
    return MessageSegment(Kind::text, std::move(text), {});
}

MessageSegment MessageSegment::makeReasoning(QString text)
{
    return MessageSegment(Kind::reasoning, std::move(text), {});
}

MessageSegment MessageSegment::makeToolCalls(QList<ToolCallRecord> calls)
{
    return MessageSegment(Kind::toolCalls, {}, std::move(calls));
}

QJsonObject MessageSegment::toJson() const
{
    switch (m_kind) {
    case Kind::text: return QJsonObject{{kText, QJsonObject{{kPayload, m_text}}}};
    case Kind::reasoning: return QJsonObject{{kReasoning, QJsonObject{{kPayload, m_text}}}};
    case Kind::toolCalls: return QJsonObject{{kToolCalls, QJsonObject{{kPayload, toArray(m_toolCalls)}}}};
    }
    // Reached only if m_kind holds a value outside the enumeration. The empty object has no case
    // name, so fromJson would reject it.
    return {};
}

// Works in two steps: find the single case name that selects the kind, then decode the "_0"
// payload inside that case's object according to the kind.
std::optional<MessageSegment> MessageSegment::fromJson(const QJsonValue& json, DecodingError* error)
{
    auto object = requireObject(json, error);
    if (!object)
        return std::nullopt;
    // Only the three case names count; other members are ignored.
    int cases = 0;
    // Only a starting value: it is used after the count check alone, and by then the loop has
    // assigned the kind that was found.
    Kind kind = Kind::text;
    // For example, {"text":{"_0":"Hi"},"x":1} counts one case and is accepted, {"x":1} counts
    // none, and an object holding both "text" and "reasoning" counts two; the last two are
    // rejected.
    for (const auto& [name, k] : {std::pair{kText, Kind::text}, std::pair{kReasoning, Kind::reasoning},
                                  std::pair{kToolCalls, Kind::toolCalls}}) {
        if (object->contains(name)) {
            ++cases;
            kind = k;
        }
    }
    if (cases != 1) {
        setDecodingError(error, DecodingError::typeMismatch,
                         QStringLiteral("Invalid number of keys found, expected one."));
        return std::nullopt;
    }
    const QString caseName = kind == Kind::text ? kText : kind == Kind::reasoning ? kReasoning : kToolCalls;
    auto inner = requireObject(object->value(caseName), error);
    if (!inner)
        return std::nullopt;
    if (kind == Kind::toolCalls) {
        // Looks the key up with constFind so that an absent payload is reported as keyNotFound,
        // while one that is present but not an array, null included, is a typeMismatch.
        const auto it = inner->constFind(kPayload);
        if (it == inner->constEnd()) {
            setDecodingError(error, DecodingError::keyNotFound, QStringLiteral("No value associated with key \"_0\"."));
            return std::nullopt;
        }
        if (!it.value().isArray()) {
            setDecodingError(error, DecodingError::typeMismatch,
                             QStringLiteral("Expected to decode an array for key \"_0\" but found %1 instead.")
                                 .arg(JsonCoding::typeName(it.value())));
            return std::nullopt;
        }
        auto calls = decodeList<ToolCallRecord>(it.value().toArray(), error);
        if (!calls)
            return std::nullopt;
        return makeToolCalls(std::move(*calls));
    }
    // Text and reasoning have the same payload shape, so they share this path and differ only in
    // the factory chosen at the end.
    auto text = requiredString(*inner, kPayload, error);
    if (!text)
        return std::nullopt;
    return kind == Kind::text ? makeText(*text) : makeReasoning(*text);
}

// Segments of different kinds are unequal even when their text matches. Tool-call lists compare
// element by element, so order and count matter.
bool operator==(const MessageSegment& a, const MessageSegment& b)
{
    if (a.m_kind != b.m_kind)
        return false;
    if (a.m_kind == MessageSegment::Kind::toolCalls)
        return a.m_toolCalls == b.m_toolCalls;
    return canonicallyEqual(a.m_text, b.m_text);
}

namespace MessageContentCoding {

QByteArray encode(const QList<ContextBlock>& blocks)
{
    return JsonCoding::compact(toArray(blocks));
}

QByteArray encode(const QList<ToolCallRecord>& calls)
{
    return JsonCoding::compact(toArray(calls));
}

// Written out directly: an answer's text can be megabytes long, and a
// QJsonValue of it would be copied and converted several times over.
QByteArray encode(const QList<MessageSegment>& segments)
{
    QByteArray out("[");
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const MessageSegment& segment = segments.at(i);
        // Commas go only between elements, so an empty list is written as "[]".
        if (i > 0)
            out.append(',');
        switch (segment.kind()) {
        case MessageSegment::Kind::text:
        case MessageSegment::Kind::reasoning:
            out.append("{\"");
            out.append(segment.kind() == MessageSegment::Kind::text ? "text" : "reasoning");
            out.append("\":{\"_0\":");
            // The surrounding literals contain no quotes for the value, so appendString has to
            // supply them along with the escaping.
            JsonCoding::appendString(out, segment.text());
            out.append("}}");
            break;
        case MessageSegment::Kind::toolCalls:
            // Tool calls still go through QJsonObject. The segment is wrapped in a one-element
            // array for compact, then the outer brackets are cut off again:
            // [{"toolCalls":{"_0":[]}}] becomes {"toolCalls":{"_0":[]}}.
            out.append(JsonCoding::compact(QJsonArray{segment.toJson()}).sliced(1).chopped(1));
            break;
        }
    }
    out.append(']');
    return out;
}

// The decoders need separate names, unlike the encode overloads, because C++ cannot overload on
// the return type alone.
std::optional<QList<ContextBlock>> decodeContextBlocks(const QByteArray& bytes, DecodingError* error)
{
    return decodeDocument<ContextBlock>(bytes, error);
}

std::optional<QList<ToolCallRecord>> decodeToolCalls(const QByteArray& bytes, DecodingError* error)
{
    return decodeDocument<ToolCallRecord>(bytes, error);
}

std::optional<QList<MessageSegment>> decodeSegments(const QByteArray& bytes, DecodingError* error)
{
    return decodeDocument<MessageSegment>(bytes, error);
}

} // namespace MessageContentCoding
