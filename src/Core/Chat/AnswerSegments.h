#pragma once

#include "Core/Models/ChatMessage.h"
#include "Core/Models/MessageContent.h"
#include "llm/Message.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The status texts a tool call's result holds while it runs.
namespace ToolCallStatus {
inline const QString preparing = QStringLiteral("Preparing...");
inline const QString calling = QStringLiteral("Calling...");
// The name of a call whose name is not known yet.
inline const QString placeholderName = QStringLiteral("tool");

bool isStatus(const QString& result);
} // namespace ToolCallStatus

// The answer of one streamed turn, as the chat shows it live: runs of text,
// runs of reasoning and groups of tool calls, in the order they arrived.
//
// A run or group stays open until something of another kind arrives (or the
// stream ends); while open it grows its own segment, the last one. Earlier
// segments are never touched, and an open run's text is grown in place, so
// the cost of a delta does not depend on how long the answer already is.
//
// The mutating operations return whether `segments()` changed, so the owner
// can notify its views only when something did.
//
// A view that keeps the open run's text shares it; growing a shared text
// copies it whole, which for a run of megabytes takes longer than a frame.
// So a run that long, still shared, takes no deltas itself: they are held
// (not shown yet) until the owner brings in the grown text, made by a worker
// from heldGrowth() with grownText(), through takeGrownRun(). Deltas that
// came while the worker grew the run are joined to it then when they are
// few; many stay held for the next growth, as joining them here would take
// as long as they are.
class StreamingAnswer {
public:
    const QList<MessageSegment>& segments() const { return m_segments; }
    // The whole text of the open text run; empty when none is open.
    const QString& textBuffer() const { return m_textBuffer; }
    // The whole text of the open reasoning run; empty when none is open.
    const QString& reasoningBuffer() const { return m_reasoningBuffer; }
    // The tool calls of the open group; empty when no group is open.
    const QList<ToolCallRecord>& currentToolCalls() const { return m_currentToolCalls; }

    // One text delta: closes an open reasoning run or tool-call group and
    // grows the open text run (starting one when none is open).
    bool appendTextDelta(const QString& delta);
    // One reasoning delta, the same way. A reasoning block that follows the
    // end of an earlier one starts a segment of its own.
    bool appendReasoningDelta(const QString& delta);
    // The model ended a reasoning block.
    void endReasoningBlock();

    // Creates or updates a call of the open group, closing an open text or
    // reasoning run. Absent arguments keep what the call holds; a new call
    // starts from what an earlier group knew of the same id, else from the
    // name "tool", an empty input and "Calling...". Fields are merged as in
    // mergedToolCall(): an empty input or a status result never erases one
    // already known.
    bool upsertToolCall(const QString& toolCallId, const std::optional<QString>& name,
                        const std::optional<QString>& input, const std::optional<QString>& result);
    // Grows a call's input while it streams (a new call: name "tool",
    // "Preparing..."). Closes nothing.
    bool appendToolInputDelta(const QString& toolCallId, const QString& delta);

    // Closes whatever run or group is open; the segments stay.
    void flush();

    // The run failed: every call of the open group still "Calling..." gets
    // `errorResult` instead.
    bool failRunningToolCalls(const QString& errorResult);

    // Whether the answer shows anything: a text or reasoning segment with a
    // non-blank character, or a tool-call group with a call.
    bool hasVisibleOutput() const;

    // The answer as a new assistant message (not stored): the text segments
    // joined by "\n", the tool calls of every group (one record per id) as
    // toolCallsData when there are any, and the segments. Does not flush.
    ChatMessage buildMessage() const { return messageFrom(m_segments); }
    // The same for any segments; safe on any thread (an answer of megabytes
    // is encoded by a worker).
    static ChatMessage messageFrom(const QList<MessageSegment>& segments);

    // The characters the answer holds: its texts, tool inputs and results.
    qsizetype size() const;

    // Back to the empty state.
    void clear();

    // A shared run this long holds its deltas.
    static constexpr qsizetype heldRunCharacters = 1024 * 1024;
    // At most this many characters held since a growth began are joined to
    // the grown run when it is taken in.
    static constexpr qsizetype heldJoinCharacters = 128 * 1024;
    // The open run's text and the deltas held after it.
    struct RunGrowth {
        QString text;
        QStringList held;
    };
    bool holdsDeltas() const { return !m_held.isEmpty(); }
    // Set while deltas are held.
    std::optional<RunGrowth> heldGrowth() const;
    // The run's text grown by the held deltas (any thread).
    static QString grownText(const RunGrowth& growth);
    // The open run becomes `grown`, made from `from`, plus what was held
    // since unless that is more than heldJoinCharacters (then it stays
    // held); false (nothing changes) when the run is no longer the one
    // `from` was taken from.
    bool takeGrownRun(const RunGrowth& from, QString grown);

private:
    void closeToolCallGroup();
    void closeTextRun();
    void closeReasoningRun();
    // Appends `delta` to the open run of `kind` at the end (false when the
    // delta is empty), or opens a new run with it.
    bool appendToRun(bool& open, QString& buffer, MessageSegment::Kind kind, MessageSegment (*make)(QString),
                     const QString& delta);
    void mirrorToolCallGroup();
    void addToToolCallGroup(ToolCallRecord call);
    // The open run's buffer (text or reasoning), if one is open.
    QString* openRunBuffer();
    MessageSegment (*openRunMaker() const)(QString);
    // Joins held deltas into their run here, whatever it costs.
    void joinHeld();

    QList<MessageSegment> m_segments;
    QString m_textBuffer;
    QString m_reasoningBuffer;
    bool m_textOpen = false;
    bool m_reasoningOpen = false;
    QStringList m_held; // deltas of the open run not in its segment yet, each as it came
    qsizetype m_heldSize = 0;
    QList<ToolCallRecord> m_currentToolCalls; // one entry per id
    // What the closed groups of this answer know of each call id.
    QHash<QString, ToolCallRecord> m_closedCalls;
};

// Stateless helpers of the answer and of stored messages.
namespace AnswerSegments {

// `later` laid over `earlier` field by field: a later empty name or the
// placeholder name over a real one, an empty input, and an empty or status
// result over a real result keep the earlier value.
ToolCallRecord mergedToolCall(const ToolCallRecord& earlier, const ToolCallRecord& later);

// One record per call id, at the place where the id first appears, its
// fields merged over every record of that id in order.
QList<ToolCallRecord> normalizedToolCalls(const QList<ToolCallRecord>& records);

// A JSON value as readable text: pretty-printed with two spaces per level
// and " : " between a key and its value, slashes not escaped; a top-level
// string as a quoted JSON literal.
QString jsonValueToString(const llm::JsonValue& value);

// A copy of a message under a new id, with the same role, content, creation
// time and stored data, belonging to no conversation.
ChatMessage duplicateMessage(const ChatMessage& message);

// The first `count` user-perceived characters (grapheme clusters) of a text.
QString firstCharacters(const QString& text, int count);

} // namespace AnswerSegments
