#pragma once

#include "Core/Models/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One prompt variable that was filled in ("Selected Text", "{{selectedText}}",
// the value). JSON: {"label":…,"placeholder":…,"content":…}.
struct ContextBlock {
    QString label;
    QString placeholder;
    QString content;

    QJsonObject toJson() const;
    static std::optional<ContextBlock> fromJson(const QJsonValue& json, DecodingError* error = nullptr);
};
bool operator==(const ContextBlock& a, const ContextBlock& b);
Q_DECLARE_TYPEINFO(ContextBlock, Q_RELOCATABLE_TYPE);

// One tool call of an answer. JSON: {"toolCallId":…,"name":…,"input":…,"result":…}.
struct ToolCallRecord {
    QString toolCallId;
    QString name;
    QString input;
    QString result;

    QJsonObject toJson() const;
    static std::optional<ToolCallRecord> fromJson(const QJsonValue& json, DecodingError* error = nullptr);
};
bool operator==(const ToolCallRecord& a, const ToolCallRecord& b);
Q_DECLARE_TYPEINFO(ToolCallRecord, Q_RELOCATABLE_TYPE);

// One piece of an assistant answer, in display order: text, reasoning, or the
// tool calls made at that point. JSON: {"text":{"_0":"…"}},
// {"reasoning":{"_0":"…"}} or {"toolCalls":{"_0":[…]}}.
class MessageSegment {
public:
    enum class Kind { text, reasoning, toolCalls };

    static MessageSegment makeText(QString text);
    static MessageSegment makeReasoning(QString text);
    static MessageSegment makeToolCalls(QList<ToolCallRecord> calls);

    Kind kind() const { return m_kind; }
    // The payload of a text or reasoning segment (empty for tool calls).
    const QString& text() const { return m_text; }
    // The payload of a toolCalls segment (empty for the others).
    const QList<ToolCallRecord>& toolCalls() const { return m_toolCalls; }

    QJsonObject toJson() const;
    static std::optional<MessageSegment> fromJson(const QJsonValue& json, DecodingError* error = nullptr);

    friend bool operator==(const MessageSegment& a, const MessageSegment& b);

private:
    MessageSegment(Kind kind, QString text, QList<ToolCallRecord> calls);
    Kind m_kind = Kind::text;
    QString m_text;
    QList<ToolCallRecord> m_toolCalls;
};
Q_DECLARE_TYPEINFO(MessageSegment, Q_RELOCATABLE_TYPE);

// Coding of whole documents (a JSON array of the element type), all or
// nothing: one bad element fails the list. Writers emit compact JSON.
namespace MessageContentCoding {

QByteArray encode(const QList<ContextBlock>& blocks);
QByteArray encode(const QList<ToolCallRecord>& calls);
QByteArray encode(const QList<MessageSegment>& segments);

std::optional<QList<ContextBlock>> decodeContextBlocks(const QByteArray& bytes, DecodingError* error = nullptr);
std::optional<QList<ToolCallRecord>> decodeToolCalls(const QByteArray& bytes, DecodingError* error = nullptr);
std::optional<QList<MessageSegment>> decodeSegments(const QByteArray& bytes, DecodingError* error = nullptr);

} // namespace MessageContentCoding
