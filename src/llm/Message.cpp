/*
 * Builds messages from content parts and converts between JSON values and text. A Qt JSON document
 * holds an object or an array at the top, so scalars travel inside a one-element array in both
 * directions: jsonToCompactText() writes one and parseJsonText() reads one.
 */
#include "llm/Message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace llm {

ImagePart ImagePart::fromBase64(const QByteArray& base64, QString mediaType)
{
    // Qt's default decoding skips characters outside the Base64 alphabet, such as line breaks,
    // rather than failing.
    return {QByteArray::fromBase64(base64), std::move(mediaType)};
}

QString ToolOutput::toText() const
{
    // Taken out before the JSON step, which would add quotes and escapes to the string.
    if (value.isString())
        return value.toString();
    return jsonToCompactText(value);
}

Message Message::system(QString text) { return {Role::System, {TextPart{std::move(text)}}}; }
Message Message::user(QString text) { return {Role::User, {TextPart{std::move(text)}}}; }
Message Message::user(QList<ContentPart> parts) { return {Role::User, std::move(parts)}; }
Message Message::assistant(QString text) { return {Role::Assistant, {TextPart{std::move(text)}}}; }
Message Message::assistant(QList<ContentPart> parts) { return {Role::Assistant, std::move(parts)}; }

Message Message::tool(QList<ToolResultPart> results)
{
    Message m{Role::Tool, {}};
    m.content.reserve(results.size());
    // The list was passed by value, so its elements can be moved out.
    for (auto& r : results)
        m.content.append(std::move(r));
    return m;
}

bool Message::isPlainText() const
{
    // The size test comes first because front() needs a non-empty list; a message without parts is
    // not plain text.
    return content.size() == 1 && std::holds_alternative<TextPart>(content.front());
}

QString Message::textContent() const
{
    QString out;
    for (const auto& part : content)
        if (const auto* t = std::get_if<TextPart>(&part))
            out += t->text;
    return out;
}

QString jsonToCompactText(const JsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // JSON text has no undefined, so it is written as null.
    if (value.isUndefined())
        return QStringLiteral("null");
    // A scalar: write it as the single element of an array and strip the brackets.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For 42 the array text is "[42]", 4 bytes long; the 2 bytes from index 1 are the number.
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

bool parseJsonText(const QByteArray& text, JsonValue* out)
{
    QJsonParseError err{};
    const QByteArray trimmed = text.trimmed();
    // Blank text is not a JSON value. On this and every other failure *out keeps its old value.
    if (trimmed.isEmpty())
        return false;
    if (trimmed.front() == '{' || trimmed.front() == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &err);
        if (err.error != QJsonParseError::NoError)
            return false;
        *out = doc.isObject() ? JsonValue(doc.object()) : JsonValue(doc.array());
        return true;
    }
    // A scalar: parse it inside an array.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + trimmed + "]", &err);
    // The size test refuses text such as "1,2", which is valid between brackets but is two values.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return false;
    *out = doc.array().at(0);
    return true;
}

} // namespace llm
