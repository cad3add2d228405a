#include "Core/Models/ChatMessage.h"

ChatMessage::ChatMessage(MessageRole role, QString content)
    : id(RecordIdentity::newId())
    , role(role)
    , content(std::move(content))
    , createdAt(RecordIdentity::now())
{
}

std::optional<QList<ContextBlock>> ChatMessage::contextBlocks() const
{
    if (!contextBlocksData)
        return std::nullopt;
    return MessageContentCoding::decodeContextBlocks(*contextBlocksData);
}

std::optional<QList<MessageSegment>> ChatMessage::segments() const
{
    if (!segmentsData)
        return std::nullopt;
    return MessageContentCoding::decodeSegments(*segmentsData);
}

std::optional<QList<ToolCallRecord>> ChatMessage::toolCalls() const
{
    if (!toolCallsData)
        return std::nullopt;
    return MessageContentCoding::decodeToolCalls(*toolCallsData);
}

void ChatMessage::setContextBlocks(const std::optional<QList<ContextBlock>>& blocks)
{
    if (!blocks)
        contextBlocksData.reset();
    else
        contextBlocksData = MessageContentCoding::encode(*blocks);
}

void ChatMessage::setSegments(const std::optional<QList<MessageSegment>>& list)
{
    if (!list)
        segmentsData.reset();
    else
        segmentsData = MessageContentCoding::encode(*list);
}

namespace {

// Removes every occurrence of `needle`, case-sensitively. Canonically
// equivalent spellings match too: when the literal text is not found, both
// sides are compared in their composed form.
void removeAllOccurrences(QString& text, const QString& needle)
{
    if (needle.isEmpty())
        return;
    if (text.contains(needle)) {
        text.remove(needle, Qt::CaseSensitive);
        return;
    }
    const QString composedNeedle = needle.normalized(QString::NormalizationForm_C);
    QString composed = text.normalized(QString::NormalizationForm_C);
    if (composed.contains(composedNeedle)) {
        composed.remove(composedNeedle, Qt::CaseSensitive);
        text = composed;
    }
}

} // namespace

QString ChatMessage::displayContent() const
{
    const auto blocks = contextBlocks();
    if (!blocks || blocks->isEmpty())
        return content;
    QString text = content;
    for (const ContextBlock& block : *blocks)
        removeAllOccurrences(text, block.content);
    return text.trimmed();
}

std::optional<QString> ChatMessage::supplementalContextText() const
{
    const auto blocks = contextBlocks();
    if (!blocks || blocks->isEmpty())
        return std::nullopt;
    if (!JsonCoding::canonicallyEqual(displayContent(), content))
        return std::nullopt;
    QStringList pieces;
    for (const ContextBlock& block : *blocks)
        pieces << block.label + QStringLiteral(":\n") + block.content;
    return pieces.join(QStringLiteral("\n\n"));
}

bool ChatMessage::hasSameFields(const ChatMessage& o) const
{
    return id == o.id && role == o.role && content == o.content && createdAt == o.createdAt
           && conversationId == o.conversationId && contextBlocksData == o.contextBlocksData
           && screenshotData == o.screenshotData && toolCallsData == o.toolCallsData && segmentsData == o.segmentsData;
}
