#pragma once

#include "Core/Models/ChatMessage.h"
#include "Core/Models/MessageContent.h"
#include "Core/Models/ProviderConfig.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// The values the chat views derive from messages, segments and providers.
// Kept here, free of QML, so each rule is reachable from tests.
namespace ChatViewLogic {

// The calls of one tool within an answer, in call order.
struct ToolCallGroup {
    QString name;
    QList<ToolCallRecord> records;
    // A call of the group has no result yet ("Calling...").
    bool running() const;
};
bool operator==(const ToolCallGroup& a, const ToolCallGroup& b);

// Groups calls by exact tool name, groups ordered by each tool's first call.
QList<ToolCallGroup> groupToolCalls(const QList<ToolCallRecord>& calls);

// The group unfolded after a press on chip `index` (-1: none unfolded).
// A running group ignores presses; pressing the unfolded chip folds it.
int toggledGroup(int expanded, int index, bool running);

// Pieces of `text` split at every "\n": "" counts 1, a trailing break adds 1.
int lineCount(const QString& text);
// "(3 lines)"
QString lineCountLabel(const QString& text);

// One block of a bubble, in display order.
struct BubbleBlock {
    enum class Kind { markdown, reasoning, toolCalls, variableText, screenshot, contextBlock };
    Kind kind = Kind::markdown;
    QString text;                 // markdown, reasoning, variableText, context content
    QString label;                // context block label
    QList<ToolCallRecord> calls;  // toolCalls
    QByteArray imageData;         // screenshot (bytes known to decode)
};
bool sameBlock(const BubbleBlock& a, const BubbleBlock& b);

// Where a message's column sits in its row.
enum class BubbleSide { trailing, leading, full };
BubbleSide sideOf(MessageRole role);

// The blocks of a stored message's bubble.
QList<BubbleBlock> messageBlocks(const ChatMessage& message);
// The blocks of the answer being streamed.
QList<BubbleBlock> segmentBlocks(const QList<MessageSegment>& segments);

// Whether the bytes decode to an image (a thumbnail is shown only then).
bool isImage(const QByteArray& bytes);

// What stands after the messages of a transcript.
enum class LiveElement { none, typingIndicator, streamingBubble };
// The command bar's transcript: segments first, then streaming.
LiveElement transcriptLiveElement(int segmentCount, bool isStreaming);
// The chat window's pane: only while streaming.
LiveElement paneLiveElement(int segmentCount, bool isStreaming);

// The model picker's button text.
QString pickerLabel(const QList<ProviderConfig>& providers, const std::optional<QUuid>& selected);
inline const QString noModelLabel = QStringLiteral("Select model");
// The popover's rows: model id or display name containing `search`
// (case-insensitive, untrimmed); all when `search` is empty.
QList<ProviderConfig> filterProviders(const QList<ProviderConfig>& providers, const QString& search);

// Case-insensitive containment for user-facing search: Unicode case folding
// ("É" finds "é"), marks stay significant.
bool containsFolded(const QString& haystack, const QString& needle);

// The send button is enabled for input with a non-white-space character.
bool canSend(const QString& input);

} // namespace ChatViewLogic
