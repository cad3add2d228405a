// The values the chat views derive: tool-call groups, line counts, the
// blocks of a bubble, the live element, the picker's label and filter, and
// the block model's row updates while an answer streams.
#include "Features/Chat/BubbleBlockModel.h"
#include "Features/Chat/ChatViewLogic.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>

using namespace ChatViewLogic;

namespace {

// The id joins name and result, so calls to one tool stay distinct as long as their results
// differ: call("A", "1") gives "id-A1" and call("A", "3") gives "id-A3". The default "ok" stands
// for a finished call, since running() looks for another marker.
ToolCallRecord call(const QString& name, const QString& result = QStringLiteral("ok"))
{
    return {QStringLiteral("id-") + name + result, name, QStringLiteral("{}"), result};
}

// Flattens each group to "name:result,result", so a single list comparison checks the order of the
// groups and the order of the calls inside each one.
QStringList groupShape(const QList<ToolCallGroup>& groups)
{
    QStringList out;
    for (const auto& g : groups) {
        QStringList results;
        for (const auto& r : g.records)
            results.append(r.result);
        out.append(g.name + QLatin1Char(':') + results.join(QLatin1Char(',')));
    }
    return out;
}

// Encodes a real picture in memory, because a screenshot block appears only for bytes that decode
// as an image. The format is named outright, as a buffer has no file suffix to take it from.
QByteArray jpegBytes()
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

// Writes the text after "=" only when there is some. A tool-call block therefore reads
// "toolCalls", and a markdown block with empty text reads "markdown" rather than vanishing from
// the comparison.
QStringList kinds(const QList<BubbleBlock>& blocks)
{
    QStringList out;
    for (const auto& b : blocks)
        out.append(BubbleBlockModel::kindName(b.kind) + (b.text.isEmpty() ? QString() : QLatin1Char('=') + b.text));
    return out;
}

} // namespace

TEST(ToolCallGrouping, GroupsByExactNameInFirstCallOrder)
{
    struct Case {
        const char* what;
        QList<ToolCallRecord> calls;
        QStringList expected;
    };
    // In A B A the third call joins the first group, which keeps its place ahead of B: "A:1,3"
    // then "B:2". Names are compared without folding case or trimming, so "a", "A" and "a " make
    // three groups.
    const QList<Case> cases = {
        {"none", {}, {}},
        {"A B A", {call("A", "1"), call("B", "2"), call("A", "3")}, {"A:1,3", "B:2"}},
        {"names are exact", {call("a", "1"), call("A", "2"), call("a ", "3")}, {"a:1", "A:2", "a :3"}},
        {"one tool many times", {call("x", "1"), call("x", "2"), call("x", "3")}, {"x:1,2,3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(groupShape(groupToolCalls(c.calls)), c.expected) << c.what;
}

TEST(ToolCallGrouping, RunningGroupCannotBeToggled)
{
    // One unfinished call is enough to mark its whole group as running: A holds "done" and
    // "Calling...", B only "done".
    const auto groups = groupToolCalls({call("A", "done"), call("B", "done"), call("A", QStringLiteral("Calling..."))});
    ASSERT_EQ(groups.size(), 2);
    EXPECT_TRUE(groups[0].running());
    EXPECT_FALSE(groups[1].running());
    // "Preparing..." is not the running marker.
    EXPECT_FALSE(groupToolCalls({call("A", QStringLiteral("Preparing..."))})[0].running());

    // expanded is the index of the open group, or -1 when none is open; expected is the value it
    // should take after a click on the group at index.
    struct Case {
        int expanded, index;
        bool running;
        int expected;
    };
    // An idle group opens from -1, closes when it is already open, and replaces another open one
    // (0 becomes 1). A click on a running group returns expanded unchanged, whether that is -1 or
    // 1. No group count is passed, so 5 on 5 closes like any other index.
    for (const Case c : {Case{-1, 0, false, 0}, Case{0, 0, false, -1}, Case{0, 1, false, 1}, Case{-1, 0, true, -1},
                         Case{1, 0, true, 1}, Case{5, 5, false, -1}}) {
        EXPECT_EQ(toggledGroup(c.expanded, c.index, c.running), c.expected)
            << c.expanded << " " << c.index << " " << c.running;
    }
}

TEST(ToolCallGrouping, ChipValuesCarryCountOnlyFromTwo)
{
    // A is called twice and B once, so only A gets a count label, while its results list still
    // carries both entries.
    const auto groups = BubbleBlockModel::groupsValue({call("A", "1"), call("B", "2"), call("A", "3")});
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].toMap()[QStringLiteral("countLabel")].toString(), QStringLiteral("×2"));
    EXPECT_EQ(groups[1].toMap()[QStringLiteral("countLabel")].toString(), QString());
    EXPECT_EQ(groups[0].toMap()[QStringLiteral("results")].toList().size(), 2);
}

TEST(LineCount, CountsPiecesBetweenBreaks)
{
    // The count is the number of breaks plus one. Empty text is therefore one line, "a\n" is two
    // because the empty piece after the break counts, and "\n\n" is three. A carriage return with
    // its line feed is one break, not two.
    const QList<std::pair<QString, int>> cases = {
        {QString(), 1}, {QStringLiteral("one"), 1}, {QStringLiteral("a\nb"), 2},
        {QStringLiteral("a\n"), 2}, {QStringLiteral("\n\n"), 3}, {QStringLiteral("a\r\nb"), 2},
    };
    for (const auto& [text, n] : cases)
        EXPECT_EQ(lineCount(text), n) << text.toStdString();
    // The label keeps the plural even for a single line.
    EXPECT_EQ(lineCountLabel(QStringLiteral("x")), QStringLiteral("(1 lines)"));
}

TEST(BubbleBlocks, FollowTheMessageRole)
{
    const QByteArray jpeg = jpegBytes();

    ChatMessage answerWithSegments(MessageRole::assistant, QStringLiteral("final"));
    answerWithSegments.setSegments(QList<MessageSegment>{MessageSegment::makeReasoning(QStringLiteral("think")),
                                                         MessageSegment::makeToolCalls({call("A")}),
                                                         MessageSegment::makeText(QStringLiteral("final"))});
    answerWithSegments.screenshotData = jpeg; // never shown for an answer

    // A segment list that is present but empty does not blank the bubble: the blocks come from the
    // message's own tool calls and content instead, calls first.
    ChatMessage answerEmptySegments(MessageRole::assistant, QStringLiteral("body"));
    answerEmptySegments.setSegments(QList<MessageSegment>{});
    answerEmptySegments.toolCallsData = MessageContentCoding::encode(QList<ToolCallRecord>{call("T")});

    // Segment data that cannot be decoded is treated like absent data, so the content "body" still
    // shows.
    ChatMessage answerBadSegments(MessageRole::assistant, QStringLiteral("body"));
    answerBadSegments.segmentsData = QByteArray("not json");

    // Here the segment list is not empty, so it is used as it is, and its one empty text still
    // yields a markdown block.
    ChatMessage answerOnlyEmptyText(MessageRole::assistant, QString());
    answerOnlyEmptyText.setSegments(QList<MessageSegment>{MessageSegment::makeText(QString())});

    ChatMessage userWithContext(MessageRole::user, QStringLiteral("Fix this: some selected words"));
    userWithContext.setContextBlocks(QList<ContextBlock>{
        {QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"), QStringLiteral("some selected words")}});

    ChatMessage userScreenshotOnly(MessageRole::user, QString());
    userScreenshotOnly.screenshotData = jpeg;

    // Bytes that do not decode add no screenshot block and leave the text block untouched.
    ChatMessage userBadScreenshot(MessageRole::user, QStringLiteral("hi"));
    userBadScreenshot.screenshotData = QByteArray("no image here");

    // The placeholder must come through literally, as this message has no context block to fill
    // it. The segment is there to prove that the role, not the presence of segments, decides the
    // layout.
    ChatMessage system(MessageRole::system, QStringLiteral("be kind {{selectedText}}"));
    system.setSegments(QList<MessageSegment>{MessageSegment::makeText(QStringLiteral("ignored"))});

    struct Case {
        const char* what;
        ChatMessage message;
        QStringList expected;
    };
    // The context case takes its expected text from displayContent() itself, so it checks which
    // text the block uses and not how the placeholder is filled in.
    const QList<Case> cases = {
        {"answer with segments", answerWithSegments, {"reasoning=think", "toolCalls", "markdown=final"}},
        {"empty segments: tool calls first", answerEmptySegments, {"toolCalls", "markdown=body"}},
        {"undecodable segments", answerBadSegments, {"markdown=body"}},
        {"only an empty text segment", answerOnlyEmptyText, {"markdown"}},
        {"user with context", userWithContext, {"variableText=" + userWithContext.displayContent(), "contextBlock=some selected words"}},
        {"screenshot only", userScreenshotOnly, {"screenshot"}},
        {"bytes that are no image", userBadScreenshot, {"variableText=hi"}},
        {"system never shows segments", system, {"variableText=be kind {{selectedText}}"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kinds(messageBlocks(c.message)), c.expected) << c.what;

    EXPECT_EQ(sideOf(MessageRole::user), BubbleSide::trailing);
    EXPECT_EQ(sideOf(MessageRole::assistant), BubbleSide::leading);
    EXPECT_EQ(sideOf(MessageRole::system), BubbleSide::full);
}

TEST(LiveElement, TranscriptAndPaneRules)
{
    // The two live elements depend only on the number of segments and the streaming flag. They
    // agree while an answer streams and differ once segments outlive the stream.
    struct Case {
        int segments;
        bool streaming;
        LiveElement transcript, pane;
    };
    const QList<Case> cases = {
        {0, false, LiveElement::none, LiveElement::none},
        {0, true, LiveElement::typingIndicator, LiveElement::typingIndicator},
        {1, true, LiveElement::streamingBubble, LiveElement::streamingBubble},
        // Segments left after the stream: the bar still shows them, the pane does not.
        {2, false, LiveElement::streamingBubble, LiveElement::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcriptLiveElement(c.segments, c.streaming), c.transcript) << c.segments << c.streaming;
        EXPECT_EQ(paneLiveElement(c.segments, c.streaming), c.pane) << c.segments << c.streaming;
    }
}

TEST(ModelPicker, LabelFallsBackToActiveThenPlaceholder)
{
    // The first and last providers share a model name, and only the middle one is active. Its
    // label "claude-x" thus shows that the active provider was used, not merely the first in the
    // list.
    ProviderConfig a(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("gpt-4o"));
    ProviderConfig b(ProviderType::anthropic, QStringLiteral("Anthropic"), QStringLiteral("claude-x"), std::nullopt, true);
    ProviderConfig c(ProviderType::custom, QStringLiteral("Local"), QStringLiteral("gpt-4o"));
    const QList<ProviderConfig> providers{a, b, c};
    struct Case {
        const char* what;
        QList<ProviderConfig> providers;
        std::optional<QUuid> selected;
        QString expected;
    };
    // A selected id that matches no provider counts as no selection. Without an active provider
    // the label is the placeholder, even though the list has two entries to choose from.
    const QList<Case> cases = {
        {"chosen provider", providers, a.id, "gpt-4o"},
        {"chosen id gone: active", providers, QUuid::createUuid(), "claude-x"},
        {"nothing chosen: active", providers, std::nullopt, "claude-x"},
        {"no active", {a, c}, std::nullopt, "Select model"},
        {"empty list", {}, a.id, "Select model"},
    };
    for (const auto& c2 : cases)
        EXPECT_EQ(pickerLabel(c2.providers, c2.selected), c2.expected) << c2.what;
}

TEST(ModelPicker, FilterMatchesModelOrDisplayNameCaseInsensitively)
{
    ProviderConfig a(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("GPT-4o"));
    ProviderConfig b(ProviderType::anthropic, QStringLiteral("Émile's Anthropic"), QStringLiteral("claude-x"));
    ProviderConfig c(ProviderType::custom, QStringLiteral("Local"), QStringLiteral("llama 3"));
    const QList<ProviderConfig> providers{a, b, c};
    // Returns the models of the matching providers in the order the filter gives them, so the
    // checks below cover order as well as membership.
    auto models = [&](const QString& search) {
        QStringList out;
        for (const auto& p : filterProviders(providers, search))
            out.append(p.selectedModel);
        return out;
    };
    EXPECT_EQ(models(QString()), (QStringList{"GPT-4o", "claude-x", "llama 3"}));
    EXPECT_EQ(models(QStringLiteral("gpt")), QStringList{"GPT-4o"});
    EXPECT_EQ(models(QStringLiteral("anthropic")), QStringList{"claude-x"});
    // Case folding has to reach beyond ASCII for "é" to find "Émile's Anthropic".
    EXPECT_EQ(models(QStringLiteral("émile")), QStringList{"claude-x"});
    // A lone space is a real search, not a blank one: it is found in "Émile's Anthropic" and
    // "llama 3" but in neither text of the first provider.
    EXPECT_EQ(models(QStringLiteral(" ")), (QStringList{"claude-x", "llama 3"}));
    EXPECT_EQ(models(QStringLiteral("nothing")), QStringList{});
}

TEST(SendButton, EnabledOnlyForNonBlankInput)
{
    // Tabs and line breaks count as blank too, while one visible character among them, as in
    // "\t.", is enough to enable sending.
    for (const char* blank : {"", " ", "\t\n ", "\n"})
        EXPECT_FALSE(canSend(QString::fromUtf8(blank))) << blank;
    for (const char* text : {"a", "  x\n", "\t."})
        EXPECT_TRUE(canSend(QString::fromUtf8(text))) << text;
}

TEST(BubbleBlockModelUpdates, StreamingDeltaTouchesOnlyTheLastRow)
{
    BubbleBlockModel model;
    // The spies are attached before the first setBlocks, so their totals include the initial fill.
    // Only changed is cleared later; the other counts below are running totals.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy counts(&model, &BubbleBlockModel::countChanged);

    QString first = QStringLiteral("# Title\n\nSome text");
    QList<MessageSegment> segments{MessageSegment::makeReasoning(QStringLiteral("hm")), MessageSegment::makeText(first)};
    // Both rows arrive in one insertion, hence one rowsInserted and one countChanged for two
    // blocks.
    model.setBlocks(segmentBlocks(segments));
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(counts.size(), 1);

    // The same text grows: one dataChanged, for row 1 only; no row added.
    for (int i = 0; i < 5; ++i) {
        first += QStringLiteral(" more");
        segments[1] = MessageSegment::makeText(first);
        model.setBlocks(segmentBlocks(segments));
    }
    // Five deltas give exactly five signals. The first argument of each is the top-left index, so
    // a value of 1 shows that the reasoning row above was left alone.
    ASSERT_EQ(changed.size(), 5);
    for (const auto& args : changed)
        EXPECT_EQ(args.at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(counts.size(), 1);
    EXPECT_EQ(model.data(model.index(1), BubbleBlockModel::TextRole).toString(), first);

    // Unchanged blocks: nothing at all.
    changed.clear();
    model.setBlocks(segmentBlocks(segments));
    EXPECT_TRUE(changed.isEmpty());

    // A tool call starts a new segment: one row appended, count changes.
    segments.append(MessageSegment::makeToolCalls({call("A", QStringLiteral("Calling..."))}));
    model.setBlocks(segmentBlocks(segments));
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_EQ(counts.size(), 2);
    EXPECT_TRUE(changed.isEmpty());

    // Back to an empty answer: rows removed.
    model.setBlocks({});
    // All three rows go in a single removal.
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(model.count(), 0);
}

TEST(BubbleBlockModelUpdates, EmptyTextRowsAreKeptButHidden)
{
    BubbleBlockModel model;
    // Each segment keeps a row even when it has nothing to show, so row numbers match segment
    // positions; visibility is reported through a role instead.
    model.setBlocks(segmentBlocks({MessageSegment::makeText(QString()), MessageSegment::makeReasoning(QString()),
                                   MessageSegment::makeToolCalls({})}));
    ASSERT_EQ(model.count(), 3);
    EXPECT_FALSE(model.data(model.index(0), BubbleBlockModel::VisibleRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), BubbleBlockModel::VisibleRole).toBool());
    // A tool-call segment shows even with no calls.
    EXPECT_TRUE(model.data(model.index(2), BubbleBlockModel::VisibleRole).toBool());
}
