/*
 * Builds one assistant answer from streamed deltas as an ordered list of text, reasoning and
 * tool-call segments, then turns such a list into a stored message. One text run, reasoning run or
 * tool-call group grows at a time, kept in its own buffer and shown by the last segment; a delta
 * of another kind starts a new segment. Segment and buffer share their data, so code that writes
 * to a buffer first empties the segment. Deltas for a long run that something else still shares
 * are held aside until they are joined or a grown copy is taken over. flush() must run before the
 * segments count as complete. The helpers at the end merge tool-call records, print JSON and cut
 * text.
 */
#include "Core/Chat/AnswerSegments.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <cmath>

// A call's result field doubles as its progress: until real output arrives it holds one of these
// two status texts, and the merge rules use this test to tell them apart.
bool ToolCallStatus::isStatus(const QString& result)
{
    return result == preparing || result == calling;
}

namespace {

bool isLast(const QList<MessageSegment>& segments, MessageSegment::Kind kind)
{
    return !segments.isEmpty() && segments.constLast().kind() == kind;
}

} // namespace

// --- StreamingAnswer -----------------------------------------------------

QString* StreamingAnswer::openRunBuffer()
{
    // The open flag alone is not enough: a tool input delta can put a tool-call group after a run
    // without closing it, and that run's buffer must then not be written to.
    if (m_textOpen && isLast(m_segments, MessageSegment::Kind::text))
        return &m_textBuffer;
    if (m_reasoningOpen && isLast(m_segments, MessageSegment::Kind::reasoning))
        return &m_reasoningBuffer;
    return nullptr;
}

// Assumes a run is open: with m_textOpen false it takes the run for reasoning without checking.
MessageSegment (*StreamingAnswer::openRunMaker() const)(QString)
{
    return m_textOpen ? &MessageSegment::makeText : &MessageSegment::makeReasoning;
}

// Moves the held deltas into the open run, in arrival order, and refreshes its segment. It must
// run while the run is still open and its segment is still the last one, since openRunBuffer()
// finds nothing otherwise and the held deltas are then dropped.
void StreamingAnswer::joinHeld()
{
    if (m_held.isEmpty())
        return;
    if (QString* buffer = openRunBuffer()) {
        // Gives up the segment's share of the text, so that the appends copy the run only if
        // somebody else still shares it.
        m_segments.last() = openRunMaker()(QString());
        for (const QString& delta : std::as_const(m_held))
            buffer->append(delta);
        m_segments.last() = openRunMaker()(*buffer);
    }
    m_held.clear();
    m_heldSize = 0;
}

// Snapshot for growing a long run apart from this object: pass it to grownText(), then hand both
// to takeGrownRun(). Nothing to do gives nullopt. The snapshot itself shares the buffer, so deltas
// arriving meanwhile go on being held.
std::optional<StreamingAnswer::RunGrowth> StreamingAnswer::heldGrowth() const
{
    if (m_held.isEmpty())
        return std::nullopt;
    return RunGrowth{m_textOpen ? m_textBuffer : m_reasoningBuffer, m_held};
}

// Works from the snapshot alone and touches no member state. The spare quarter means that a run of
// 100,000 characters with 2,000 held gets room for 127,000.
QString StreamingAnswer::grownText(const RunGrowth& growth)
{
    qsizetype heldSize = 0;
    for (const QString& delta : growth.held)
        heldSize += delta.size();
    QString grown;
    // Room for the deltas that come while this is made.
    grown.reserve(growth.text.size() + heldSize + growth.text.size() / 4);
    grown.append(growth.text);
    for (const QString& delta : growth.held)
        grown.append(delta);
    return grown;
}

// Swaps in the grown text if the run is still the one the snapshot was taken from; returns false
// and changes nothing when it was closed, cleared or joined in the meantime.
bool StreamingAnswer::takeGrownRun(const RunGrowth& from, QString grown)
{
    QString* buffer = openRunBuffer();
    // The very text the growth started from (its data is still shared by
    // `from`, so no other text can have the same), and no fewer held deltas.
    if (!buffer || buffer->constData() != from.text.constData() || buffer->size() != from.text.size()
        || m_held.size() < from.held.size())
        return false;
    MessageSegment (*make)(QString) = openRunMaker();
    m_segments.last() = make(QString());
    *buffer = std::move(grown);
    // The grown text already contains the first from.held.size() deltas. With 3 in the snapshot
    // and 5 held now, the last 2 remain and are counted again.
    m_held.remove(0, from.held.size());
    m_heldSize = 0;
    for (const QString& delta : std::as_const(m_held))
        m_heldSize += delta.size();
    // A small remainder is appended at once, usually within the reserved room. A larger one stays
    // held, and heldGrowth() then offers another round.
    if (m_heldSize <= heldJoinCharacters) {
        for (const QString& delta : std::as_const(m_held))
            buffer->append(delta);
        m_held.clear();
        m_heldSize = 0;
    }
    m_segments.last() = make(*buffer);
    return true;
}

void StreamingAnswer::closeTextRun()
{
    // Joining comes before the flag is reset, because joinHeld() finds the run through that flag.
    if (m_textOpen)
        joinHeld();
    m_textOpen = false;
    // The finished segment keeps its own share of the text, so clearing the buffer doesn't affect
    // it.
    if (!m_textBuffer.isEmpty())
        m_textBuffer.clear();
}

void StreamingAnswer::closeReasoningRun()
{
    if (m_reasoningOpen)
        joinHeld();
    m_reasoningOpen = false;
    if (!m_reasoningBuffer.isEmpty())
        m_reasoningBuffer.clear();
}

// Remembers the group's calls by id before letting it go, so that a later update to one of them,
// arriving after other output, starts from what was known. The group's segment stays as it is.
void StreamingAnswer::closeToolCallGroup()
{
    if (m_currentToolCalls.isEmpty())
        return;
    for (const ToolCallRecord& call : std::as_const(m_currentToolCalls)) {
        const auto known = m_closedCalls.constFind(call.toolCallId);
        m_closedCalls.insert(call.toolCallId,
                             known == m_closedCalls.cend() ? call : AnswerSegments::mergedToolCall(*known, call));
    }
    m_currentToolCalls.clear();
}

// The open group's segment is the last one; it shows the group as it is now.
void StreamingAnswer::mirrorToolCallGroup()
{
    m_segments.last() = MessageSegment::makeToolCalls(m_currentToolCalls);
}

// Returns whether the segments changed. Even an empty delta ends an open tool-call group or
// reasoning run, and opens a text run when none is open.
bool StreamingAnswer::appendTextDelta(const QString& delta)
{
    closeToolCallGroup();
    closeReasoningRun();
    return appendToRun(m_textOpen, m_textBuffer, MessageSegment::Kind::text, &MessageSegment::makeText, delta);
}

bool StreamingAnswer::appendReasoningDelta(const QString& delta)
{
    closeToolCallGroup();
    closeTextRun();
    // A new block, also right after the end of another one, gets a segment
    // of its own: the earlier block keeps its own.
    return appendToRun(m_reasoningOpen, m_reasoningBuffer, MessageSegment::Kind::reasoning,
                       &MessageSegment::makeReasoning, delta);
}

// Continues the run when it is open and still last, otherwise starts a new one. False means that
// the visible segments are unchanged: the delta was empty or is being held.
bool StreamingAnswer::appendToRun(bool& open, QString& buffer, MessageSegment::Kind kind,
                                  MessageSegment (*make)(QString), const QString& delta)
{
    if (open && isLast(m_segments, kind)) {
        if (delta.isEmpty())
            return false;
        // Once one delta is held, later ones must queue behind it, even if the buffer is no longer
        // shared; appending directly would put the text out of order.
        if (!m_held.isEmpty()) {
            m_held.append(delta);
            m_heldSize += delta.size();
            return false;
        }
        // Drop the segment's share of the buffer first, so the append grows
        // the buffer in place instead of copying the whole run.
        m_segments.last() = make(QString());
        // With the segment's share gone, a buffer that is still shared has a holder elsewhere,
        // such as a heldGrowth() snapshot. Appending would then copy the whole run for each delta,
        // so a long run gets its segment back and holds the delta. Short runs simply accept the
        // copy.
        if (buffer.size() >= heldRunCharacters && !buffer.isDetached()) {
            m_segments.last() = make(buffer);
            m_held = QStringList{delta};
            m_heldSize = delta.size();
            return false;
        }
        buffer.append(delta);
        m_segments.last() = make(buffer);
        return true;
    }
    open = true;
    buffer = delta;
    m_segments.append(make(buffer));
    return true;
}

// Without this, reasoning from the next block would be appended to the same segment.
void StreamingAnswer::endReasoningBlock()
{
    closeReasoningRun();
}

// Applies what is newly known about a call: to the open group if it has the id, otherwise as a new
// entry in the group. Returns false only when the merge changes nothing, so that repeated events
// cause no update.
bool StreamingAnswer::upsertToolCall(const QString& toolCallId, const std::optional<QString>& name,
                                     const std::optional<QString>& input, const std::optional<QString>& result)
{
    closeTextRun();
    closeReasoningRun();
    // An absent argument reads as empty: the merge keeps what is known.
    const ToolCallRecord incoming{toolCallId, name.value_or(QString()), input.value_or(QString()),
                                  result.value_or(QString())};
    for (qsizetype i = m_currentToolCalls.size() - 1; i >= 0; --i) {
        const ToolCallRecord& existing = m_currentToolCalls.at(i);
        if (existing.toolCallId != toolCallId)
            continue;
        ToolCallRecord merged = AnswerSegments::mergedToolCall(existing, incoming);
        if (merged.name == existing.name && merged.input == existing.input && merged.result == existing.result)
            return false;
        // Releases the segment's share of the list, so the write below doesn't copy every record
        // of the group.
        m_segments.last() = MessageSegment::makeToolCalls({});
        m_currentToolCalls[i] = std::move(merged);
        mirrorToolCallGroup();
        return true;
    }

    // For an id never seen before, absent fields get a placeholder name and the calling status.
    ToolCallRecord created{toolCallId, name.value_or(ToolCallStatus::placeholderName), input.value_or(QString()),
                           result.value_or(ToolCallStatus::calling)};
    // A call from a closed group merges with `incoming`, not with `created`, so that the defaults
    // above can't replace what is known: a call left at preparing stays so if no result is given.
    if (const auto known = m_closedCalls.constFind(toolCallId); known != m_closedCalls.cend())
        created = AnswerSegments::mergedToolCall(*known, incoming);
    addToToolCallGroup(std::move(created));
    return true;
}

// Adds a call to the open group, or opens one with it.
void StreamingAnswer::addToToolCallGroup(ToolCallRecord call)
{
    const bool groupOpen = !m_currentToolCalls.isEmpty();
    // upsertToolCall() has already closed the runs, but appendToolInputDelta() has not, and held
    // deltas could no longer find their run once the group's segment follows it.
    if (!groupOpen)
        joinHeld(); // the open run's segment stops being the last
    if (groupOpen)
        m_segments.last() = MessageSegment::makeToolCalls({});
    m_currentToolCalls.append(std::move(call));
    if (groupOpen)
        mirrorToolCallGroup();
    else
        m_segments.append(MessageSegment::makeToolCalls(m_currentToolCalls));
}

// Grows the input of a call in the open group and leaves its name and result alone. An id not in
// the group adds an entry, even for an empty delta, so the call shows as preparing before its
// input arrives.
bool StreamingAnswer::appendToolInputDelta(const QString& toolCallId, const QString& delta)
{
    for (qsizetype i = m_currentToolCalls.size() - 1; i >= 0; --i) {
        if (m_currentToolCalls.at(i).toolCallId != toolCallId)
            continue;
        if (delta.isEmpty())
            return false;
        // Release the segment's share first so the input grows in place.
        m_segments.last() = MessageSegment::makeToolCalls({});
        m_currentToolCalls[i].input.append(delta);
        mirrorToolCallGroup();
        return true;
    }

    ToolCallRecord created{toolCallId, ToolCallStatus::placeholderName, delta, ToolCallStatus::preparing};
    // mergedToolCall() keeps a known name over the placeholder and a finished result over the
    // preparing status.
    if (const auto known = m_closedCalls.constFind(toolCallId); known != m_closedCalls.cend())
        created = AnswerSegments::mergedToolCall(*known, created);
    addToToolCallGroup(std::move(created));
    return true;
}

// Ends whatever is open and joins held deltas, so the segments hold all the text received. The
// closed calls stay known, unlike after clear().
void StreamingAnswer::flush()
{
    closeToolCallGroup();
    closeTextRun();
    closeReasoningRun();
}

// Replaces the calling status with `errorResult` in the open group. Calls with a real result or
// the preparing status keep it, and closed groups are not visited.
bool StreamingAnswer::failRunningToolCalls(const QString& errorResult)
{
    bool changed = false;
    for (qsizetype i = 0; i < m_currentToolCalls.size(); ++i) {
        if (m_currentToolCalls.at(i).result != ToolCallStatus::calling)
            continue;
        // Released once, before the first write; the mirror at the end puts the group back.
        if (!changed)
            m_segments.last() = MessageSegment::makeToolCalls({});
        m_currentToolCalls[i].result = errorResult;
        changed = true;
    }
    if (changed)
        mirrorToolCallGroup();
    return changed;
}

bool StreamingAnswer::hasVisibleOutput() const
{
    // Held deltas are not in the segments yet, so a run that is blank so far may have its first
    // visible character here.
    for (const QString& delta : m_held) {
        if (std::any_of(delta.cbegin(), delta.cend(), [](QChar c) { return !c.isSpace(); }))
            return true;
    }
    for (const MessageSegment& segment : m_segments) {
        switch (segment.kind()) {
        case MessageSegment::Kind::text:
        case MessageSegment::Kind::reasoning:
            // No trimmed copy: the text may be megabytes.
            if (std::any_of(segment.text().cbegin(), segment.text().cend(), [](QChar c) { return !c.isSpace(); }))
                return true;
            break;
        case MessageSegment::Kind::toolCalls:
            if (!segment.toolCalls().isEmpty())
                return true;
            break;
        }
    }
    return false;
}

// Content is the text segments joined by line breaks: "a", a tool call, then "b" gives "a\nb".
// Reasoning goes only into the stored segments. Held deltas are not part of the list passed in, so
// flush() comes first.
ChatMessage StreamingAnswer::messageFrom(const QList<MessageSegment>& segments)
{
    QStringList texts;
    QList<ToolCallRecord> calls;
    for (const MessageSegment& segment : segments) {
        if (segment.kind() == MessageSegment::Kind::text)
            texts.append(segment.text());
        else if (segment.kind() == MessageSegment::Kind::toolCalls)
            calls.append(segment.toolCalls());
    }
    // One run (the usual answer) is the content as it is, not a copy.
    ChatMessage message(MessageRole::assistant, texts.size() == 1 ? texts.constFirst() : texts.join(QLatin1Char('\n')));
    // One call can appear in several groups, and its records become one here, while the segments
    // keep each appearance.
    const QList<ToolCallRecord> records = AnswerSegments::normalizedToolCalls(calls);
    if (!records.isEmpty())
        message.toolCallsData = MessageContentCoding::encode(records);
    message.setSegments(segments);
    return message;
}

// Counts UTF-16 units of text, tool inputs and results, held deltas included; names and ids are
// left out.
qsizetype StreamingAnswer::size() const
{
    qsizetype total = m_heldSize;
    for (const MessageSegment& segment : m_segments) {
        total += segment.text().size();
        for (const ToolCallRecord& call : segment.toolCalls())
            total += call.input.size() + call.result.size();
    }
    return total;
}

void StreamingAnswer::clear()
{
    m_segments.clear();
    m_textBuffer.clear();
    m_reasoningBuffer.clear();
    m_held.clear();
    m_heldSize = 0;
    m_textOpen = false;
    m_reasoningOpen = false;
    m_currentToolCalls.clear();
    // Forgotten too, so that a call in the next answer can't merge with an old one of the same id.
    m_closedCalls.clear();
}

// --- AnswerSegments ------------------------------------------------------

namespace AnswerSegments {

// The later record wins field by field, except where it is empty or knows less. An earlier name
// "search" with result "42" survives a later placeholder name with the calling status, while
// preparing does give way to calling. Input is replaced as a whole, never appended.
ToolCallRecord mergedToolCall(const ToolCallRecord& earlier, const ToolCallRecord& later)
{
    ToolCallRecord merged = earlier;
    merged.toolCallId = later.toolCallId;
    const bool placeholderOverName = later.name == ToolCallStatus::placeholderName && !earlier.name.isEmpty();
    if (!later.name.isEmpty() && !placeholderOverName)
        merged.name = later.name;
    if (!later.input.isEmpty())
        merged.input = later.input;
    const bool statusOverResult = ToolCallStatus::isStatus(later.result) && !earlier.result.isEmpty()
                                  && !ToolCallStatus::isStatus(earlier.result);
    if (!later.result.isEmpty() && !statusOverResult)
        merged.result = later.result;
    return merged;
}

// One record for each id, at the place of its first appearance: ids A, B, A give A (merged) and B.
QList<ToolCallRecord> normalizedToolCalls(const QList<ToolCallRecord>& records)
{
    QList<ToolCallRecord> result;
    // Holds indexes, not references, because appending to the result may move its records.
    QHash<QString, qsizetype> positions;
    for (const ToolCallRecord& record : records) {
        const auto at = positions.constFind(record.toolCallId);
        if (at == positions.cend()) {
            positions.insert(record.toolCallId, result.size());
            result.append(record);
        } else {
            result[*at] = mergedToolCall(result.at(*at), record);
        }
    }
    return result;
}

namespace {

void appendJsonString(QString& out, const QString& text)
{
    out.append(QLatin1Char('"'));
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out.append(QLatin1String("\\\"")); break;
        case '\\': out.append(QLatin1String("\\\\")); break;
        case '\b': out.append(QLatin1String("\\b")); break;
        case '\f': out.append(QLatin1String("\\f")); break;
        case '\n': out.append(QLatin1String("\\n")); break;
        case '\r': out.append(QLatin1String("\\r")); break;
        case '\t': out.append(QLatin1String("\\t")); break;
        default:
            if (c.unicode() < 0x20)
                out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
            else
                out.append(c);
        }
    }
    out.append(QLatin1Char('"'));
}

QString numberText(const QJsonValue& value)
{
    const double d = value.toDouble();
    // Whole numbers print without fraction or exponent. toInteger() also keeps digits a double
    // can't: 9007199254740993 would otherwise end in 2. The limit lies within the range of qint64,
    // so the cast is defined; larger values use the shortest form that reads back the same.
    if (std::trunc(d) == d && std::abs(d) < 1e18)
        return QString::number(value.toInteger(static_cast<qint64>(d)));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

void appendIndent(QString& out, int level)
{
    out.append(QString(level * 2, QLatin1Char(' ')));
}

// Writes the value at the current position, without indenting its first line; `level` is the depth
// of the line it starts on, used for the closing bracket, and its members go one deeper. Empty
// arrays and objects stay on one line. Recursion goes as deep as the nesting.
void appendJson(QString& out, const QJsonValue& value, int level)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out.append(QLatin1String("null")); break;
    case QJsonValue::Bool: out.append(value.toBool() ? QLatin1String("true") : QLatin1String("false")); break;
    case QJsonValue::Double: out.append(numberText(value)); break;
    case QJsonValue::String: appendJsonString(out, value.toString()); break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out.append(QLatin1String("[]"));
            break;
        }
        out.append(QLatin1String("[\n"));
        for (qsizetype i = 0; i < array.size(); ++i) {
            appendIndent(out, level + 1);
            appendJson(out, array.at(i), level + 1);
            out.append(i + 1 < array.size() ? QLatin1String(",\n") : QLatin1String("\n"));
        }
        appendIndent(out, level);
        out.append(QLatin1Char(']'));
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.isEmpty()) {
            out.append(QLatin1String("{}"));
            break;
        }
        out.append(QLatin1String("{\n"));
        qsizetype i = 0;
        for (auto it = object.begin(); it != object.end(); ++it, ++i) {
            appendIndent(out, level + 1);
            appendJsonString(out, it.key());
            out.append(QLatin1String(" : "));
            appendJson(out, it.value(), level + 1);
            out.append(i + 1 < object.size() ? QLatin1String(",\n") : QLatin1String("\n"));
        }
        appendIndent(out, level);
        out.append(QLatin1Char('}'));
        break;
    }
    }
}

} // namespace

QString jsonValueToString(const llm::JsonValue& value)
{
    QString out;
    appendJson(out, value, 0);
    return out;
}

// Only the fields named here carry over; whatever else a message has comes from its constructor. A
// field added to ChatMessage has to be added here as well to be copied.
ChatMessage duplicateMessage(const ChatMessage& message)
{
    ChatMessage copy(message.role, message.content);
    copy.createdAt = message.createdAt;
    copy.contextBlocksData = message.contextBlocksData;
    copy.screenshotData = message.screenshotData;
    copy.toolCallsData = message.toolCallsData;
    copy.segmentsData = message.segmentsData;
    return copy;
}

// Counts characters as a reader sees them, so the cut never splits one: for "e" with a combining
// accent followed by "x", a count of 1 returns both the letter and its accent.
QString firstCharacters(const QString& text, int count)
{
    if (count <= 0)
        return QString();
    if (text.size() <= count) // never more clusters than code units
        return text;
    // Stops counting at the limit, so a long text costs only its head.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    while (taken < count) {
        // No boundary left: the text has fewer characters than asked for, although it has more
        // code units.
        if (finder.toNextBoundary() < 0)
            return text;
        ++taken;
    }
    const qsizetype end = finder.position();
    return end >= text.size() ? text : text.left(end);
}

} // namespace AnswerSegments
