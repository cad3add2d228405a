#pragma once
// The provider-neutral message model. JSON values are QJsonValue throughout.
#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <variant>

namespace llm {

using JsonValue = QJsonValue;

struct TextPart
{
    QString text;
};

// Raw image bytes; they are Base64-encoded on the wire.
struct ImagePart
{
    QByteArray data;
    QString mediaType; // e.g. "image/jpeg"

    static ImagePart fromBase64(const QByteArray& base64, QString mediaType);
};

// The model's reasoning, carried between the steps of one run so that a
// provider that signs its thinking gets it back unchanged. OpenAI-compatible
// requests leave it out.
struct ReasoningPart
{
    QString text;
    QString signature;
};

struct ToolCallPart
{
    QString toolCallId;
    QString toolName;
    JsonValue input;
};

struct ToolOutput
{
    enum class Type { Text, Json, ErrorText };
    Type type = Type::Text;
    JsonValue value; // a string for Text and ErrorText

    static ToolOutput text(QString text) { return {Type::Text, JsonValue(text)}; }
    static ToolOutput json(JsonValue value) { return {Type::Json, std::move(value)}; }
    static ToolOutput errorText(QString text) { return {Type::ErrorText, JsonValue(text)}; }

    bool isError() const { return type == Type::ErrorText; }
    // The output as the text a provider receives: strings as they are,
    // anything else as compact JSON.
    QString toText() const;
};

struct ToolResultPart
{
    QString toolCallId;
    QString toolName;
    ToolOutput output;
};

using ContentPart = std::variant<TextPart, ImagePart, ReasoningPart, ToolCallPart, ToolResultPart>;

enum class Role { System, User, Assistant, Tool };

// A message whose content is a list of parts. A "plain text" message is a
// list with one TextPart (see textContent()).
struct Message
{
    Role role = Role::User;
    QList<ContentPart> content;

    static Message system(QString text);
    static Message user(QString text);
    static Message user(QList<ContentPart> parts);
    static Message assistant(QString text);
    static Message assistant(QList<ContentPart> parts);
    static Message tool(QList<ToolResultPart> results);

    // True when the content is exactly one text part.
    bool isPlainText() const;
    // The text parts joined, in order.
    QString textContent() const;
};

// Compact JSON text of any JSON value, scalars included.
QString jsonToCompactText(const JsonValue& value);
// Parses JSON text of any value; returns false when the text is not JSON.
bool parseJsonText(const QByteArray& text, JsonValue* out);

} // namespace llm
