// The live answer: how deltas and tool-call events grow its segments, and
// how the finished answer becomes a message.
#include "Core/Chat/AnswerSegments.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace {

// The text is written in quotes as UTF-8, so an empty string or blanks at its ends stay visible.
// Nothing inside it is escaped.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// "text:Hi", "reasoning:..", "tools:[id name input result; ...]"
QStringList describe(const QList<MessageSegment>& segments)
{
    // Each segment becomes one string, so an expected transcript can be written as a plain list. A
    // call's four fields are joined by single blanks and none is skipped, so an empty field shows
    // as two blanks in a row: "tools:[c1 tool  Calling...]" is a call whose input is empty.
    QStringList out;
    for (const MessageSegment& s : segments) {
        switch (s.kind()) {
        case MessageSegment::Kind::text: out.append(QStringLiteral("text:") + s.text()); break;
        case MessageSegment::Kind::reasoning: out.append(QStringLiteral("reasoning:") + s.text()); break;
        case MessageSegment::Kind::toolCalls: {
            QStringList calls;
            // The id comes first, so calls that share a name stay distinguishable; the order is
            // the group's own.
            for (const ToolCallRecord& r : s.toolCalls())
                calls.append(QStringList{r.toolCallId, r.name, r.input, r.result}.join(QLatin1Char(' ')));
            out.append(QStringLiteral("tools:[") + calls.join(QStringLiteral("; ")) + QLatin1Char(']'));
            break;
        }
        }
    }
    return out;
}

// One string per record without the "tools:[...]" wrapper, for record lists that belong to no
// segment. A record with an empty id therefore starts with a blank, as in " empty-id {} x".
QStringList describe(const QList<ToolCallRecord>& records)
{
    QStringList out;
    for (const ToolCallRecord& r : records)
        out.append(QStringList{r.toolCallId, r.name, r.input, r.result}.join(QLatin1Char(' ')));
    return out;
}

using Step = std::function<void(StreamingAnswer&)>;
// The step builders capture their arguments by value, because the tables below are filled before
// the answer they run on exists. The bool that the append methods return is dropped here; the
// tests that care about it call the methods directly.
Step textDelta(QString t) { return [t](StreamingAnswer& a) { a.appendTextDelta(t); }; }
Step reasoningDelta(QString t) { return [t](StreamingAnswer& a) { a.appendReasoningDelta(t); }; }
Step reasoningEnd() { return [](StreamingAnswer& a) { a.endReasoningBlock(); }; }
// std::nullopt says that the event carries no such field, which differs from a present but empty
// string. For a new call the missing fields show as the name "tool", an empty input and the result
// "Calling...".
Step upsert(QString id, std::optional<QString> name, std::optional<QString> input, std::optional<QString> result)
{
    return [=](StreamingAnswer& a) { a.upsertToolCall(id, name, input, result); };
}
// Unlike an upsert, an input delta that meets an unknown id starts the call with the status
// "Preparing...", since its input is still arriving.
Step inputDelta(QString id, QString d) { return [=](StreamingAnswer& a) { a.appendToolInputDelta(id, d); }; }
Step flush() { return [](StreamingAnswer& a) { a.flush(); }; }

// The steps run in order on a fresh answer; segments is what describe() must then give.
struct SegmentCase {
    const char* name;
    QList<Step> steps;
    QStringList segments;
};

// A delta extends the last segment when that is an open run of its own kind, otherwise it starts a
// new one. Tool calls follow the same rule, with a whole group as the run.
TEST(StreamingAnswerSegments, GrowInArrivalOrder)
{
    // The last row traced: c1 opens a group with input {"q":1} and "Calling...", and the text
    // closes that group. The next upsert of c1 brings only 42, so a new group starts with the
    // input already known and takes 42 as its result. The first group keeps showing "Calling...",
    // because closed segments are not rewritten.
    const SegmentCase cases[] = {
        {"text deltas grow one segment", {textDelta("Hel"), textDelta("lo")}, {"text:Hello"}},
        {"text, tool call, text: three segments",
         {textDelta("A"), upsert("c1", "search", "{}", "Calling..."), textDelta("B")},
         {"text:A", "tools:[c1 search {} Calling...]", "text:B"}},
        {"two calls in a row share a group",
         {upsert("c1", "a", "1", std::nullopt), upsert("c2", "b", "2", std::nullopt)},
         {"tools:[c1 a 1 Calling...; c2 b 2 Calling...]"}},
        {"reasoning between calls splits the group",
         {upsert("c1", "a", "1", std::nullopt), reasoningDelta("hm"), upsert("c2", "b", "2", std::nullopt)},
         {"tools:[c1 a 1 Calling...]", "reasoning:hm", "tools:[c2 b 2 Calling...]"}},
        {"reasoning, text, reasoning", {reasoningDelta("r1"), textDelta("t"), reasoningDelta("r2")},
         {"reasoning:r1", "text:t", "reasoning:r2"}},
        {"a second reasoning block keeps the first one's segment",
         {reasoningDelta("first "), reasoningDelta("block"), reasoningEnd(), reasoningDelta("second")},
         {"reasoning:first block", "reasoning:second"}},
        {"an upsert without name, input or result", {upsert("c1", std::nullopt, std::nullopt, std::nullopt)},
         {"tools:[c1 tool  Calling...]"}},
        {"an input delta for an unknown call", {inputDelta("c9", "{\"q\"")}, {"tools:[c9 tool {\"q\" Preparing...]"}},
        {"input deltas grow the call's input and close nothing",
         {textDelta("T"), upsert("c1", "s", "", "Preparing..."), inputDelta("c1", "{\"a\":"), inputDelta("c1", "1}")},
         {"text:T", "tools:[c1 s {\"a\":1} Preparing...]"}},
        {"an empty text delta after reasoning opens an empty text segment", {reasoningDelta("r"), textDelta("")},
         {"reasoning:r", "text:"}},
        {"text after the flush starts a new segment", {textDelta("a"), flush(), textDelta("b")}, {"text:a", "text:b"}},
        // Later events with empty or default fields never erase what a call
        // already holds.
        {"a result keeps the streamed input",
         {upsert("c1", "s", "", "Preparing..."), inputDelta("c1", "{\"q\":1}"), upsert("c1", std::nullopt, std::nullopt, "Calling..."),
          upsert("c1", "s", std::nullopt, "\"42\"")},
         {"tools:[c1 s {\"q\":1} \"42\"]"}},
        {"a late status does not replace a result",
         {upsert("c1", "s", "{}", "done"), upsert("c1", std::nullopt, std::nullopt, "Calling...")},
         {"tools:[c1 s {} done]"}},
        {"a call seen in a closed group starts from what it knew",
         {upsert("c1", "s", "{\"q\":1}", "Calling..."), textDelta("meanwhile"), upsert("c1", "s", std::nullopt, "42")},
         {"tools:[c1 s {\"q\":1} Calling...]", "text:meanwhile", "tools:[c1 s {\"q\":1} 42]"}},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingAnswer answer;
        for (const Step& step : c.steps)
            step(answer);
        // Most rows never flush, so this also checks that a run still open is already part of
        // segments().
        EXPECT_EQ(describe(answer.segments()), c.segments);
    }
}

// The returned bool tells a caller whether there is anything new to show, so repeated or empty
// events must answer false.
TEST(StreamingAnswerSegments, ReportWhetherTheSegmentsChanged)
{
    StreamingAnswer answer;
    EXPECT_TRUE(answer.appendTextDelta(QStringLiteral("a")));
    EXPECT_FALSE(answer.appendTextDelta(QString())) << "an empty delta to the open run changes nothing";
    EXPECT_TRUE(answer.upsertToolCall(QStringLiteral("c"), QStringLiteral("t"), QStringLiteral("{}"), std::nullopt));
    // The same fields again, with no result given: the stored "Calling..." stays, so nothing
    // differs.
    EXPECT_FALSE(answer.upsertToolCall(QStringLiteral("c"), QStringLiteral("t"), QStringLiteral("{}"), std::nullopt));
    EXPECT_FALSE(answer.appendToolInputDelta(QStringLiteral("c"), QString()));
    // Whitespace counts as input: the call's text grows from "{}" to "{} ", which is a change.
    EXPECT_TRUE(answer.appendToolInputDelta(QStringLiteral("c"), QStringLiteral(" ")));
}

// Each buffer mirrors only the run that is still growing. When another kind of event arrives, the
// earlier buffer empties while its text stays in the segments.
TEST(StreamingAnswerSegments, BuffersHoldTheOpenRunOnly)
{
    StreamingAnswer answer;
    answer.appendReasoningDelta(QStringLiteral("think"));
    EXPECT_EQ(answer.reasoningBuffer(), QStringLiteral("think"));
    answer.appendTextDelta(QStringLiteral("say"));
    EXPECT_TRUE(answer.reasoningBuffer().isEmpty());
    EXPECT_EQ(answer.textBuffer(), QStringLiteral("say"));
    answer.upsertToolCall(QStringLiteral("c"), QStringLiteral("t"), std::nullopt, std::nullopt);
    EXPECT_TRUE(answer.textBuffer().isEmpty());
    EXPECT_EQ(answer.currentToolCalls().size(), 1);
    // The flush closes the tool group as it would a text run: the current calls empty, and the
    // reasoning, text and tool segments remain.
    answer.flush();
    EXPECT_TRUE(answer.currentToolCalls().isEmpty());
    EXPECT_EQ(answer.segments().size(), 3) << "the flush keeps every segment";
}

TEST(StreamingAnswerLongRuns, ARunAViewSharesIsNeverCopiedHereButGrownFromElsewhere)
{
    // A view keeps the long run's text; growing it here would copy it whole.
    // Its deltas wait until a grown text made elsewhere is taken in, with
    // what came while that was made; the view's text stays as it was.
    struct Kind {
        const char* name;
        // Both append methods share this signature, so a single body holds text and reasoning to
        // the same rules.
        bool (StreamingAnswer::*append)(const QString&);
    };
    for (const Kind& kind : {Kind{"text", &StreamingAnswer::appendTextDelta},
                             Kind{"reasoning", &StreamingAnswer::appendReasoningDelta}}) {
        SCOPED_TRACE(kind.name);
        StreamingAnswer answer;
        // A run of exactly heldRunCharacters is already long enough to be held once a view shares
        // it.
        const QString start(StreamingAnswer::heldRunCharacters, QLatin1Char('a'));
        EXPECT_TRUE((answer.*kind.append)(start));
        // QString is implicitly shared, so this copy points at the answer's own buffer. As long as
        // it lives, writing to the run would force a full copy, which is the situation the held
        // deltas exist for.
        const QString view = answer.segments().last().text();
        // False means that the visible segments did not change, not that the delta was refused:
        // size() below counts both held characters.
        EXPECT_FALSE((answer.*kind.append)(QStringLiteral("b")));
        EXPECT_FALSE((answer.*kind.append)(QStringLiteral("c")));
        EXPECT_EQ(answer.segments().last().text().constData(), view.constData()) << "not copied";
        EXPECT_EQ(answer.size(), start.size() + 2);
        ASSERT_TRUE(answer.holdsDeltas());

        // The snapshot carries what is needed to build the longer text. grownText() is static and
        // takes only the snapshot, so it can run apart from the answer while further deltas come
        // in.
        const std::optional<StreamingAnswer::RunGrowth> from = answer.heldGrowth();
        ASSERT_TRUE(from);
        const QString grown = StreamingAnswer::grownText(*from);
        EXPECT_FALSE((answer.*kind.append)(QStringLiteral("d"))) << "comes while the grown text is made";
        // The grown text ends in "bc", since "d" came after the snapshot. Taking it in must add
        // "d" as well, which leaves nothing held and gives the start followed by "bcd".
        ASSERT_TRUE(answer.takeGrownRun(*from, grown));
        EXPECT_FALSE(answer.holdsDeltas());
        ASSERT_EQ(answer.segments().size(), 1);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
        EXPECT_TRUE(answer.segments().last().text() == start + QStringLiteral("bcd"));
        EXPECT_EQ(view.size(), start.size());

        // Nobody else holds the grown text: it grows in place at once.
        const QChar* data = answer.segments().last().text().constData();
        // The local grown is still alive but ends in "bc", so the run with "d" added cannot share
        // its buffer. With a sole owner the delta is applied at once and the call returns true.
        EXPECT_TRUE((answer.*kind.append)(QStringLiteral("e")));
        // An equal address shows that the append neither detached the string nor moved it to a
        // larger buffer.
        EXPECT_EQ(answer.segments().last().text().constData(), data);
        EXPECT_TRUE(answer.segments().last().text().endsWith(QStringLiteral("bcde")));
    }
}

TEST(StreamingAnswerLongRuns, ManyDeltasThatCameWhileTheRunGrewStayHeldForTheNextGrowth)
{
    // More text came while the run was grown elsewhere than is joined here:
    // it stays held (not shown yet), and the next growth or the run's end
    // brings it, every delta once, in order.
    const QString start(StreamingAnswer::heldRunCharacters, QLatin1Char('a'));
    // The numbered pieces make a lost, doubled or swapped delta show up in the final comparison.
    // The first is "<0>" 500 times, 1500 characters, and the loop stops only once the total is
    // above heldJoinCharacters, so the pieces are too much to be joined on the spot.
    QStringList later;
    qsizetype laterSize = 0;
    for (int i = 0; laterSize <= StreamingAnswer::heldJoinCharacters; ++i) {
        later.append(QStringLiteral("<%1>").arg(i).repeated(500));
        laterSize += later.last().size();
    }
    // Held text can reach the segment in two ways, and both must give the same final string.
    for (const bool endsFirst : {false, true}) {
        SCOPED_TRACE(endsFirst ? "the run ends before the next growth" : "the next growth");
        StreamingAnswer answer;
        answer.appendTextDelta(start);
        const QString view = answer.segments().last().text(); // a view shares the run
        answer.appendTextDelta(QStringLiteral("b"));
        const std::optional<StreamingAnswer::RunGrowth> from = answer.heldGrowth();
        ASSERT_TRUE(from);
        const QString grown = StreamingAnswer::grownText(*from);
        for (const QString& delta : later)
            answer.appendTextDelta(delta);
        // The growth is accepted although deltas remain held: the segment moves on to the start
        // plus "b", and the large remainder waits for another round.
        ASSERT_TRUE(answer.takeGrownRun(*from, grown));
        EXPECT_TRUE(answer.holdsDeltas());
        EXPECT_TRUE(answer.segments().last().text() == start + QStringLiteral("b"));
        // size() counts the shown and the held characters together, so it runs ahead of the
        // segment's text here.
        EXPECT_EQ(answer.size(), start.size() + 1 + laterSize);

        // While older deltas are held, even a single character has to queue behind them; appending
        // it directly would put it before text that came earlier.
        EXPECT_FALSE(answer.appendTextDelta(QStringLiteral("z")));
        if (endsFirst) {
            answer.flush();
        } else {
            // A second growth needs a new snapshot, because the first one knows only of "b".
            const std::optional<StreamingAnswer::RunGrowth> next = answer.heldGrowth();
            ASSERT_TRUE(next);
            ASSERT_TRUE(answer.takeGrownRun(*next, StreamingAnswer::grownText(*next)));
        }
        EXPECT_FALSE(answer.holdsDeltas());
        ASSERT_EQ(answer.segments().size(), 1);
        // The order of arrival is kept across all stages: the start, "b" from the first growth,
        // the numbered pieces, then "z".
        EXPECT_TRUE(answer.segments().last().text() == start + QStringLiteral("b") + later.join(QString()) + QStringLiteral("z"));
        EXPECT_EQ(view.size(), start.size());
    }
}

TEST(StreamingAnswerLongRuns, HeldDeltasStayInTheirRunWhenItEndsBeforeTheGrownTextComes)
{
    // Whatever ends the run first, its held deltas end up in its segment in
    // order, and a grown text made before is refused.
    const QString start(StreamingAnswer::heldRunCharacters, QLatin1Char('a'));
    struct Case {
        const char* name;
        // The event that ends the text run, by starting another kind of segment or by flushing.
        Step end;
        QString lastSegment; // after the run's own
    };
    const QList<Case> cases = {
        {"a tool call", upsert(QStringLiteral("c"), QStringLiteral("t"), QStringLiteral("{}"), std::nullopt),
         QStringLiteral("tools:[c t {} Calling...]")},
        {"a tool's streamed input", inputDelta(QStringLiteral("c"), QStringLiteral("{")),
         QStringLiteral("tools:[c tool { Preparing...]")},
        {"reasoning", reasoningDelta(QStringLiteral("hm")), QStringLiteral("reasoning:hm")},
        {"the end of the stream", flush(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingAnswer answer;
        answer.appendTextDelta(start);
        const QString view = answer.segments().last().text(); // a view shares the run
        answer.appendTextDelta(QStringLiteral("b"));
        answer.appendTextDelta(QStringLiteral("c"));
        // Taken before the run ends, so the snapshot is stale by the time its text is offered.
        const std::optional<StreamingAnswer::RunGrowth> from = answer.heldGrowth();
        ASSERT_TRUE(from);
        c.end(answer);
        EXPECT_FALSE(answer.holdsDeltas());
        // The held "bc" has already gone into the segment when the run ended. The refusal tells
        // the caller to drop the late text, and the segment checked below holds "bc" once.
        EXPECT_FALSE(answer.takeGrownRun(*from, StreamingAnswer::grownText(*from)));
        // An empty lastSegment stands for the flush, which closes the run without adding a
        // segment.
        ASSERT_EQ(answer.segments().size(), c.lastSegment.isEmpty() ? 1 : 2);
        EXPECT_TRUE(answer.segments().first().text() == start + QStringLiteral("bc"));
        if (!c.lastSegment.isEmpty())
            EXPECT_EQ(describe(answer.segments()).last(), c.lastSegment);
    }

    // Clearing differs from the other endings: the held delta is discarded with the run instead of
    // being joined to it, and a late grown text must not bring the old answer back.
    StreamingAnswer cleared;
    cleared.appendTextDelta(start);
    const QString view = cleared.segments().last().text(); // a view shares the run
    cleared.appendTextDelta(QStringLiteral("b"));
    const std::optional<StreamingAnswer::RunGrowth> from = cleared.heldGrowth();
    ASSERT_TRUE(from);
    cleared.clear();
    EXPECT_FALSE(cleared.holdsDeltas());
    EXPECT_FALSE(cleared.takeGrownRun(*from, StreamingAnswer::grownText(*from)));
    EXPECT_TRUE(cleared.segments().isEmpty());
}

// Only a call whose result is "Calling..." takes the error. A finished result stays, and so does
// "Preparing...", the status of a call whose input is still being streamed.
TEST(StreamingAnswerSegments, FailingMarksOnlyRunningCallsOfTheOpenGroup)
{
    StreamingAnswer answer;
    answer.upsertToolCall(QStringLiteral("done"), QStringLiteral("a"), QStringLiteral("{}"), QStringLiteral("ok"));
    answer.upsertToolCall(QStringLiteral("running"), QStringLiteral("b"), QStringLiteral("{}"), QStringLiteral("Calling..."));
    answer.upsertToolCall(QStringLiteral("typing"), QStringLiteral("c"), QString(), QStringLiteral("Preparing..."));
    EXPECT_TRUE(answer.failRunningToolCalls(QStringLiteral("Error: boom")));
    EXPECT_EQ(describe(answer.segments()),
              QStringList{"tools:[done a {} ok; running b {} Error: boom; typing c  Preparing...]"});
}

// Whitespace alone does not count, in text or in reasoning, however many segments it fills. A tool
// call counts even with no name, input or result given.
TEST(StreamingAnswerVisibility, BlankOutputIsNotVisible)
{
    struct Case {
        const char* name;
        QList<Step> steps;
        bool visible;
    } cases[] = {
        {"nothing", {}, false},
        {"blank text", {textDelta(" \n "), textDelta("\t")}, false},
        {"blank reasoning then blank text", {reasoningDelta("  "), textDelta("\n")}, false},
        {"reasoning with a character", {reasoningDelta(" x ")}, true},
        {"a tool call", {upsert("c", std::nullopt, std::nullopt, std::nullopt)}, true},
        {"text", {textDelta("ok")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingAnswer answer;
        for (const Step& step : c.steps)
            step(answer);
        // Closing the last run first means the finished answer is judged, not one still growing.
        answer.flush();
        EXPECT_EQ(answer.hasVisibleOutput(), c.visible);
    }
}

// The second upsert of c1 comes after "Second " has closed its first group, so the segments hold
// c1 twice: reasoning, text, tools, text, tools. The message's own call list folds the two into
// one record.
TEST(StreamingAnswerMessage, JoinsTextsAndKeepsOneRecordPerCall)
{
    StreamingAnswer answer;
    answer.appendReasoningDelta(QStringLiteral("plan"));
    answer.appendTextDelta(QStringLiteral("First"));
    answer.upsertToolCall(QStringLiteral("c1"), QStringLiteral("search"), QStringLiteral("{\"q\":1}"), QStringLiteral("Calling..."));
    answer.appendTextDelta(QStringLiteral("Second "));
    answer.upsertToolCall(QStringLiteral("c1"), QStringLiteral("search"), std::nullopt, QStringLiteral("found"));
    answer.flush();

    const ChatMessage message = answer.buildMessage();
    EXPECT_EQ(message.role, MessageRole::assistant);
    EXPECT_EQ(message.content, QStringLiteral("First\nSecond ")) << "texts joined by a newline, nothing trimmed";
    EXPECT_FALSE(message.conversationId.has_value());
    EXPECT_FALSE(message.contextBlocksData.has_value());
    ASSERT_TRUE(message.toolCalls().has_value());
    EXPECT_EQ(describe(*message.toolCalls()), QStringList{"c1 search {\"q\":1} found"})
        << "one record per id, at its first place, with the input of the first group and the later result";
    ASSERT_TRUE(message.segments().has_value());
    // The segments keep both states of c1, "Calling..." and then "found", since they record the
    // order of events; only toolCalls() is merged by id.
    EXPECT_EQ(describe(*message.segments()), describe(answer.segments()));
    EXPECT_EQ(message.segments()->size(), 5);
}

// The two fields treat emptiness differently: without calls toolCallsData stays unset, while
// segmentsData is set to an empty JSON array. Code that reads messages must allow for both forms.
TEST(StreamingAnswerMessage, AnEmptyAnswerHasNoToolCallsAndAnEmptySegmentList)
{
    StreamingAnswer answer;
    const ChatMessage message = answer.buildMessage();
    EXPECT_TRUE(message.content.isEmpty());
    EXPECT_FALSE(message.toolCallsData.has_value());
    ASSERT_TRUE(message.segmentsData.has_value());
    EXPECT_EQ(*message.segmentsData, QByteArray("[]"));
}

// Records with the same id merge into the place of the first one. For "a" the name search and the
// input survive the placeholder and the empty string, and "hit" replaces the status. An empty id
// is matched like any other, so the last two records become one with input {} and result x.
TEST(ToolCallRecords, NormalizeMergesFieldByField)
{
    const QList<ToolCallRecord> records{
        {"a", "search", "{\"q\":1}", "Calling..."},
        {"b", "read", "{}", "Calling..."},
        {"a", "tool", "", "hit"},     // placeholder name and empty input keep the earlier ones
        {"b", "read", "", "Calling..."}, // one status replaces another
        {"", "empty-id", "", "x"},
        {"", "empty-id", "{}", ""},
    };
    EXPECT_EQ(describe(AnswerSegments::normalizedToolCalls(records)),
              (QStringList{"a search {\"q\":1} hit", "b read {} Calling...", " empty-id {} x"}));
    EXPECT_TRUE(AnswerSegments::normalizedToolCalls({}).isEmpty());
}

// The later record wins field by field, except where it carries less: an empty field, the
// placeholder name "tool", or a status arriving after a real result. "Error: x" is not a status,
// so it does replace a result.
TEST(ToolCallRecords, MergeRules)
{
    struct Case {
        const char* name;
        // The fields are given in the order id, name, input, result.
        ToolCallRecord earlier, later, merged;
    } cases[] = {
        {"later values win", {"i", "n", "in", "Calling..."}, {"i", "m", "in2", "out"}, {"i", "m", "in2", "out"}},
        {"empty fields keep", {"i", "n", "in", "out"}, {"i", "", "", ""}, {"i", "n", "in", "out"}},
        {"placeholder name keeps a real one", {"i", "n", "in", "out"}, {"i", "tool", "", ""}, {"i", "n", "in", "out"}},
        {"status keeps a result", {"i", "n", "in", "out"}, {"i", "n", "", "Preparing..."}, {"i", "n", "in", "out"}},
        {"status replaces a status", {"i", "n", "in", "Preparing..."}, {"i", "n", "", "Calling..."}, {"i", "n", "in", "Calling..."}},
        {"an error replaces a result", {"i", "n", "in", "out"}, {"i", "n", "", "Error: x"}, {"i", "n", "in", "Error: x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerSegments::mergedToolCall(c.earlier, c.later), c.merged);
    }
}

TEST(JsonText, PrettyPrintsLikeTheStoredFormat)
{
    struct Case {
        const char* name;
        QJsonValue value;
        QString text;
    } cases[] = {
        {"string with a slash", QJsonValue(QStringLiteral("a/b")), QStringLiteral("\"a/b\"")},
        {"escapes", QJsonValue(QStringLiteral("q\"\\\n\t\x01")), QStringLiteral("\"q\\\"\\\\\\n\\t\\u0001\"")},
        {"non-ASCII stays", QJsonValue(QStringLiteral("é")), QStringLiteral("\"é\"")},
        {"null", QJsonValue(QJsonValue::Null), QStringLiteral("null")},
        {"bool", QJsonValue(true), QStringLiteral("true")},
        {"integer", QJsonValue(42), QStringLiteral("42")},
        {"fraction", QJsonValue(2.5), QStringLiteral("2.5")},
        {"empty array", QJsonArray(), QStringLiteral("[]")},
        {"object", QJsonObject{{"city", "Oslo"}, {"days", QJsonArray{1, 2}}},
         QStringLiteral("{\n  \"city\" : \"Oslo\",\n  \"days\" : [\n    1,\n    2\n  ]\n}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerSegments::jsonValueToString(c.value), c.text);
    }
}

// A duplicate gets a new id and belongs to no conversation, but keeps its creation time.
TEST(MessageCopies, DuplicateKeepsEverythingButIdentityAndConversation)
{
    ChatMessage original(MessageRole::user, QStringLiteral("hi"));
    // A fixed time in the past, so a copy stamped with the current time would not compare equal.
    original.createdAt = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
    original.conversationId = QUuid::createUuid();
    original.contextBlocksData = QByteArray("[{\"label\":\"L\",\"placeholder\":\"P\",\"content\":\"C\"}]");
    original.screenshotData = QByteArray("\xff\xd8jpeg");
    // Bytes that do not parse show that the copy goes through without decoding and encoding again,
    // which would lose or alter them.
    original.toolCallsData = QByteArray("not even json");
    original.segmentsData = QByteArray("[]");

    const ChatMessage copy = AnswerSegments::duplicateMessage(original);
    EXPECT_NE(copy.id, original.id);
    EXPECT_FALSE(copy.conversationId.has_value());
    EXPECT_EQ(copy.role, original.role);
    EXPECT_EQ(copy.content, original.content);
    EXPECT_EQ(copy.createdAt, original.createdAt);
    EXPECT_EQ(copy.contextBlocksData, original.contextBlocksData);
    EXPECT_EQ(copy.screenshotData, original.screenshotData);
    EXPECT_EQ(copy.toolCallsData, original.toolCallsData) << "stored bytes are copied as they are";
    EXPECT_EQ(copy.segmentsData, original.segmentsData);
}

TEST(Characters, CountGraphemeClusters)
{
    // Three emoji linked by zero-width joiners: eight UTF-16 units that a reader sees as one
    // character.
    const QString family = QStringLiteral("👨‍👩‍👧");  // one character, several code points
    const QString accent = QStringLiteral("e\u0301"); // e + combining acute
    // Two characters here are ten UTF-16 units, eight for the family and two for the accented
    // letter. Cutting after two units instead would leave only the first emoji of the family.
    EXPECT_EQ(AnswerSegments::firstCharacters(family + accent + QStringLiteral("xyz"), 2), family + accent);
    // A limit beyond the end returns the whole string, with no padding.
    EXPECT_EQ(AnswerSegments::firstCharacters(QStringLiteral("abc"), 10), QStringLiteral("abc"));
    EXPECT_EQ(AnswerSegments::firstCharacters(QString(), 3), QString());
    // A line break counts as a character like any other and does not end the cut early.
    EXPECT_EQ(AnswerSegments::firstCharacters(QStringLiteral("a\nb"), 2), QStringLiteral("a\n"));
}

} // namespace
