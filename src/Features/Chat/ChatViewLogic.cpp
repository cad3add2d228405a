/*
 * Turns stored messages, streamed segments and provider lists into the plain values a chat view
 * draws. messageBlocks handles a stored message and passes an assistant's segments on to
 * segmentBlocks, so a finished answer and a streaming one are cut up by the same rule. The
 * provider functions share containsFolded for search, and the remaining functions settle small
 * display questions such as the live element or the unfolded group. Nothing here keeps state:
 * results depend on the arguments alone, so calls may come in any order.
 */
#include "Features/Chat/ChatViewLogic.h"

#include "Core/Chat/AnswerSegments.h"

#include <QBuffer>

#include <algorithm>
#include <QImageReader>

namespace ChatViewLogic {

// One unfinished record is enough; a group without records is not running.
bool ToolCallGroup::running() const
{
    for (const auto& record : records) {
        if (record.result == ToolCallStatus::calling)
            return true;
    }
    return false;
}

// Record order counts: the same records in another order make an unequal group.
bool operator==(const ToolCallGroup& a, const ToolCallGroup& b)
{
    return a.name == b.name && a.records == b.records;
}

QList<ToolCallGroup> groupToolCalls(const QList<ToolCallRecord>& calls)
{
    QList<ToolCallGroup> groups;
    for (const auto& call : calls) {
        // Looks through all groups so far, not just the last one, so calls of one tool join even
        // when others came between. Calls a, b, a give the groups a (2 records) and b (1 record).
        auto it = std::find_if(groups.begin(), groups.end(), [&](const ToolCallGroup& g) { return g.name == call.name; });
        if (it == groups.end())
            groups.append({call.name, {call}});
        else
            it->records.append(call);
    }
    return groups;
}

// At most one group is unfolded at a time. With group 0 unfolded, pressing 2 returns 2; pressing 2
// again returns -1. While `running` is true the current value comes back, even for another chip.
int toggledGroup(int expanded, int index, bool running)
{
    if (running)
        return expanded;
    return expanded == index ? -1 : index;
}

// Counts breaks and adds one, so "a\nb\n" gives 3: the empty piece after the last break counts
// too.
int lineCount(const QString& text)
{
    return int(text.count(QLatin1Char('\n'))) + 1;
}

QString lineCountLabel(const QString& text)
{
    return QStringLiteral("(%1 lines)").arg(lineCount(text));
}

// Compares every field of a block, also those its kind leaves empty, so a new field of BubbleBlock
// has to be added here or its changes go unnoticed.
bool sameBlock(const BubbleBlock& a, const BubbleBlock& b)
{
    if (a.kind != b.kind)
        return false;
    // Streamed answers share unchanged text with the previous copy: a shared
    // buffer of the same length is the same text without reading it.
    const bool sameText = (a.text.size() == b.text.size() && a.text.constData() == b.text.constData()) || a.text == b.text;
    return sameText && a.label == b.label && a.calls == b.calls && a.imageData == b.imageData;
}

BubbleSide sideOf(MessageRole role)
{
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when a role is added. Until then such a role would fall through to the full width.
    switch (role) {
    case MessageRole::user:
        return BubbleSide::trailing;
    case MessageRole::assistant:
        return BubbleSide::leading;
    case MessageRole::system:
        break;
    }
    return BubbleSide::full;
}

// Block i always comes from segment i: one block is appended per segment and none is skipped or
// merged.
QList<BubbleBlock> segmentBlocks(const QList<MessageSegment>& segments)
{
    QList<BubbleBlock> blocks;
    blocks.reserve(segments.size());
    for (const auto& segment : segments) {
        BubbleBlock block;
        switch (segment.kind()) {
        case MessageSegment::Kind::text:
            block.kind = BubbleBlock::Kind::markdown;
            block.text = segment.text();
            break;
        case MessageSegment::Kind::reasoning:
            block.kind = BubbleBlock::Kind::reasoning;
            block.text = segment.text();
            break;
        case MessageSegment::Kind::toolCalls:
            block.kind = BubbleBlock::Kind::toolCalls;
            block.calls = segment.toolCalls();
            break;
        }
        // Empty text and reasoning keep their place (positions identify the
        // rows) but draw nothing.
        blocks.append(std::move(block));
    }
    return blocks;
}

// Asks the reader for format and size only and never calls read(), so no pixels are decoded here.
// Empty bytes are turned away first.
bool isImage(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    // QBuffer takes a non-const pointer, which the const argument can't give. The copy shares its
    // data with the original, and it must outlive the buffer and reader below.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.canRead() && reader.size().isValid() && !reader.size().isEmpty();
}

QList<BubbleBlock> messageBlocks(const ChatMessage& message)
{
    QList<BubbleBlock> blocks;
    // An assistant message takes the first source that has something: its segments, which keep
    // text and calls interleaved, or else the flat fields, with all calls in one block followed by
    // the content. Using both would show the same answer twice if the fields overlap.
    if (message.role == MessageRole::assistant) {
        const auto segments = message.segments();
        if (segments && !segments->isEmpty())
            return segmentBlocks(*segments);
        const auto calls = message.toolCalls();
        if (calls && !calls->isEmpty()) {
            BubbleBlock block;
            block.kind = BubbleBlock::Kind::toolCalls;
            block.calls = *calls;
            blocks.append(block);
        }
        if (!message.content.isEmpty()) {
            BubbleBlock block;
            block.kind = BubbleBlock::Kind::markdown;
            block.text = message.content;
            blocks.append(block);
        }
        return blocks;
    }

    const auto contextBlocks = message.contextBlocks();
    const bool hasContext = contextBlocks && !contextBlocks->isEmpty();
    // With context blocks attached, the text comes from displayContent(), since each context gets
    // a block of its own below. The order is text, screenshot, contexts, and an empty part adds no
    // block.
    const QString text = hasContext ? message.displayContent() : message.content;
    if (!text.isEmpty()) {
        BubbleBlock block;
        block.kind = BubbleBlock::Kind::variableText;
        block.text = text;
        blocks.append(block);
    }
    if (message.screenshotData && isImage(*message.screenshotData)) {
        BubbleBlock block;
        block.kind = BubbleBlock::Kind::screenshot;
        block.imageData = *message.screenshotData;
        blocks.append(block);
    }
    if (hasContext) {
        for (const auto& context : *contextBlocks) {
            BubbleBlock block;
            block.kind = BubbleBlock::Kind::contextBlock;
            block.label = context.label;
            block.text = context.content;
            blocks.append(block);
        }
    }
    return blocks;
}

// Differs from paneLiveElement once streaming has stopped: with 3 segments and isStreaming false
// this gives streamingBubble, the pane gives none. While streaming both agree.
LiveElement transcriptLiveElement(int segmentCount, bool isStreaming)
{
    if (segmentCount > 0)
        return LiveElement::streamingBubble;
    return isStreaming ? LiveElement::typingIndicator : LiveElement::none;
}

LiveElement paneLiveElement(int segmentCount, bool isStreaming)
{
    if (!isStreaming)
        return LiveElement::none;
    return segmentCount > 0 ? LiveElement::streamingBubble : LiveElement::typingIndicator;
}

// A selected id that is no longer in the list falls through to the first active provider, and
// without one to the fixed label. The result is thus never tied to a removed provider.
QString pickerLabel(const QList<ProviderConfig>& providers, const std::optional<QUuid>& selected)
{
    if (selected) {
        for (const auto& provider : providers) {
            if (provider.id == *selected)
                return provider.selectedModel;
        }
    }
    for (const auto& provider : providers) {
        if (provider.isActive)
            return provider.selectedModel;
    }
    return noModelLabel;
}

// An empty needle is contained in every string, so it matches everything.
bool containsFolded(const QString& haystack, const QString& needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

QList<ProviderConfig> filterProviders(const QList<ProviderConfig>& providers, const QString& search)
{
    if (search.isEmpty())
        return providers;
    QList<ProviderConfig> result;
    for (const auto& provider : providers) {
        if (containsFolded(provider.selectedModel, search) || containsFolded(provider.displayName, search))
            result.append(provider);
    }
    return result;
}

bool canSend(const QString& input)
{
    return !input.trimmed().isEmpty();
}

} // namespace ChatViewLogic
