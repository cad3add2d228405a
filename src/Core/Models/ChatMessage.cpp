#include "Core/Models/ChatMessage.h"

#include <QTextBoundaryFinder>

#include <algorithm>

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
    // The same buffer (the cache keeps it alive, so its address is not reused).
    const auto cached = m_decodedSegments;
    if (cached && cached->data.constData() == segmentsData->constData() && cached->data.size() == segmentsData->size())
        return cached->segments;
    auto decoded = MessageContentCoding::decodeSegments(*segmentsData);
    if (decoded)
        m_decodedSegments = std::make_shared<const DecodedSegments>(DecodedSegments{*segmentsData, *decoded});
    return decoded;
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
    m_decodedSegments.reset();
    if (!list) {
        segmentsData.reset();
    } else {
        segmentsData = MessageContentCoding::encode(*list);
        m_decodedSegments = std::make_shared<const DecodedSegments>(DecodedSegments{*segmentsData, *list});
    }
}

namespace {

// A text cut into user-perceived characters, each in its composed form, so
// that canonically equivalent spellings compare equal.
struct ComposedText {
    QString composed;           // the characters' composed forms, joined
    QList<qsizetype> starts;    // where each character starts in `composed`
    QList<qsizetype> originals; // and in the original text (one more: its end)
};

ComposedText compose(const QString& text)
{
    ComposedText result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    while (from < text.size()) {
        qsizetype to = finder.toNextBoundary();
        if (to <= from)
            to = text.size();
        result.starts.append(result.composed.size());
        result.originals.append(from);
        result.composed += text.mid(from, to - from).normalized(QString::NormalizationForm_C);
        from = to;
    }
    result.starts.append(result.composed.size());
    result.originals.append(text.size());
    return result;
}

// Removes every occurrence of `needle`, case-sensitively, left to right.
// Canonically equivalent spellings match too (a literal copy and a
// decomposed one alike); a match never splits a character, and the rest of
// the text keeps its own spelling.
void removeAllOccurrences(QString& text, const QString& needle)
{
    if (needle.isEmpty() || text.isEmpty())
        return;
    const ComposedText hay = compose(text);
    const QString pattern = compose(needle).composed;
    QString kept;
    qsizetype keptUpTo = 0; // in the original text
    qsizetype from = 0;     // in hay.composed
    for (;;) {
        const qsizetype at = hay.composed.indexOf(pattern, from, Qt::CaseSensitive);
        if (at < 0)
            break;
        const auto first = std::lower_bound(hay.starts.cbegin(), hay.starts.cend(), at);
        const auto last = std::lower_bound(first, hay.starts.cend(), at + pattern.size());
        if (first == hay.starts.cend() || *first != at || last == hay.starts.cend() || *last != at + pattern.size()) {
            from = at + 1; // inside a character: no match here
            continue;
        }
        const qsizetype begin = hay.originals.at(first - hay.starts.cbegin());
        const qsizetype end = hay.originals.at(last - hay.starts.cbegin());
        kept += QStringView(text).mid(keptUpTo, begin - keptUpTo);
        keptUpTo = end;
        from = at + pattern.size();
    }
    if (keptUpTo == 0)
        return;
    kept += QStringView(text).mid(keptUpTo);
    text = kept;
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
