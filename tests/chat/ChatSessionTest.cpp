// The chat session with a scripted model and a real store: turns stream into
// live segments, become messages, are saved and titled; stopping, replacing,
// failing and empty answers each end the way the chat shows them.
#include "ChatTestSupport.h"

#include "Core/Chat/RequestAssembly.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPointer>

using namespace chattest;
using namespace std::chrono_literals;

namespace {

// Flattens segments to one string each, so a single comparison checks kind, order and text
// together. Calls that share a segment share an entry: two calls give "tools:[c1 ...; c2 ...]",
// while the same calls in separate segments would give two entries. Tool names and arguments are
// left out, so a test that cares about those compares the records themselves.
QStringList describe(const QList<MessageSegment>& segments)
{
    QStringList out;
    for (const MessageSegment& s : segments) {
        // A segment of a kind without a case here adds no entry, so a new kind needs its own case
        // before comparisons can notice it.
        switch (s.kind()) {
        case MessageSegment::Kind::text: out.append(QStringLiteral("text:") + s.text()); break;
        case MessageSegment::Kind::reasoning: out.append(QStringLiteral("reasoning:") + s.text()); break;
        case MessageSegment::Kind::toolCalls: {
            QStringList calls;
            for (const ToolCallRecord& r : s.toolCalls())
                calls.append(r.toolCallId + QLatin1Char(' ') + r.result);
            out.append(QStringLiteral("tools:[") + calls.join(QStringLiteral("; ")) + QLatin1Char(']'));
            break;
        }
        }
    }
    return out;
}

// Reduces messages to "role:content" lines in list order. Ids, times, segments and tool calls are
// not compared, so tests that depend on them check them separately.
QStringList contents(const QList<ChatMessage>& messages)
{
    QStringList out;
    for (const ChatMessage& m : messages)
        out.append(rawValue(m.role) + QLatin1Char(':') + m.content);
    return out;
}

QString sentText(const llm::Message& message)
{
    return message.textContent();
}

// Longer than 50 characters, so the provisional title is a real cut of it, and shorter than 300,
// so the title prompt still carries it whole. Keep it between those limits.
const QString longRequest = QStringLiteral(
    "Summarise the history of the printing press in Europe, from Gutenberg to the industrial presses, "
    "with dates and the names of the people involved.");

} // namespace

// --- A whole turn ----------------------------------------------------------

TEST_F(ChatTest, FreeRequestStreamsLiveSegmentsSavesTheAnswerAndTitlesItTwoSecondsLater)
{
    // A script holds the parts to send, an optional failure text and a stall flag. With no parts
    // and the flag set, the stream opens empty and stays open, and the test pushes each part
    // itself through the feed.
    model.enqueue(Script{{}, std::nullopt, /*stall*/ true});
    // The spaces, quotes and newline around the title are there on purpose: the stored title
    // checked at the end must have lost them.
    titles.enqueue(QStringLiteral(" \"Printing Press History\"\n"));
    auto session = makeSession();
    SignalCount segmentsChanged(session.get(), &SharedChatSession::streamingSegmentsChanged);

    // The counter is raised through its pointer after start has returned, so it has to live until
    // the turn is over.
    int completions = 0;
    Turn options;
    // The white space at both ends must be gone in the request as well as in the stored
    // conversation, which both show "You are Kelm.".
    options.systemPrompt = QStringLiteral("  You are Kelm.\n");
    options.titleSeed = longRequest;
    start(*session, longRequest, options, &completions);
    EXPECT_FALSE(session->isStreaming()) << "the turn begins from the event loop";
    ASSERT_TRUE(spinUntil([&] { return model.turns() == 1; }));
    EXPECT_TRUE(session->isStreaming());

    // The answer grows live, part by part.
    const auto feed = model.feed(0);
    feed->push(reasoningStart());
    feed->push(reasoning(QStringLiteral("The user wants ")));
    feed->push(reasoning(QStringLiteral("a summary.")));
    feed->push(reasoningEnd());
    // Four parts read does not yet mean that the live segments show them, so the loop runs a
    // little longer before the comparison.
    ASSERT_TRUE(spinUntil([&] { return feed->partsRead == 4; }));
    spinFor(10);
    // The two reasoning pieces join into one segment, and the start and end parts around them add
    // none of their own.
    EXPECT_EQ(describe(session->streamingSegments()), QStringList{"reasoning:The user wants a summary."});
    feed->push(text(QStringLiteral("Gutenberg ")));
    ASSERT_TRUE(spinUntil([&] { return feed->partsRead == 5; }));
    spinFor(10);
    // The first text part after the reasoning opens a second segment. The next text part extends
    // that one, which is why the stored answer below still has two segments and not three.
    EXPECT_EQ(describe(session->streamingSegments()),
              (QStringList{"reasoning:The user wants a summary.", "text:Gutenberg "}));
    feed->push(text(QStringLiteral("printed around 1450.")));
    feed->push(stepFinish(llm::FinishReason::Stop, QStringLiteral("stop"), 42));
    feed->push(finish(llm::FinishReason::Stop, QStringLiteral("stop"), 42));
    feed->end();
    // Waiting for the first completion and then spinning on gives a second, unwanted completion
    // the time to show up before the count is compared with 1.
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    spinFor(20);

    EXPECT_EQ(completions, 1);
    // A lower bound, so the session may notify more often than this, for instance when it clears
    // the live segments at the end.
    EXPECT_GE(segmentsChanged.count(), 4);
    EXPECT_FALSE(session->isStreaming());
    // The answer has moved into the messages by now. Live segments left behind would make a view
    // that draws both lists show the answer twice.
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    EXPECT_EQ(session->errorMessage(), std::nullopt);
    EXPECT_EQ(contents(session->messages()),
              (QStringList{"user:" + longRequest, "assistant:Gutenberg printed around 1450."}));

    // What the model was asked.
    ASSERT_EQ(model.requests().size(), 1);
    const ChatStreamRequest& request = model.requests().first();
    EXPECT_EQ(request.systemPrompt, QStringLiteral("You are Kelm."));
    // One message only: the system prompt travels in its own field of the request and not as a
    // first message.
    ASSERT_EQ(request.messages.size(), 1);
    EXPECT_EQ(sentText(request.messages.first()), longRequest);
    EXPECT_FALSE(request.toolPolicy.has_value()) << "a free request in a fresh chat leaves tools to the registries";
    EXPECT_EQ(request.store, store.get());
    // The cast makes both sides the same pointer type. A base class pointer can hold another
    // address than the pointer to the whole object, so the comparison should not go by raw
    // addresses.
    EXPECT_EQ(request.mcpTools, static_cast<ToolSource*>(appState->mcpManager()));
    EXPECT_EQ(request.systemTools, static_cast<ToolSource*>(appState->systemToolManager()));

    // Saved with a provisional title: the request's first 50 characters.
    const QList<Conversation> saved = conversations();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().title, longRequest.left(50));
    EXPECT_EQ(saved.first().systemPrompt, QStringLiteral("You are Kelm."));
    ASSERT_TRUE(session->activeConversation());
    EXPECT_EQ(session->activeConversation()->id, saved.first().id);
    const QList<ChatMessage> stored = storedMessages(saved.first().id);
    EXPECT_EQ(contents(stored), contents(session->messages()));
    // The message content holds the text alone, so the reasoning can be found again only through
    // the stored segments.
    ASSERT_TRUE(stored.at(1).segments());
    EXPECT_EQ(describe(*stored.at(1).segments()),
              (QStringList{"reasoning:The user wants a summary.", "text:Gutenberg printed around 1450."}));
    // An answer without tool calls stores no tool data at all, which is not the same as storing an
    // empty list.
    EXPECT_FALSE(stored.at(1).toolCallsData.has_value());

    // Two seconds later the generated title replaces it.
    clock.advance(1999ms);
    // One millisecond short of the delay nothing may have been asked yet. The next advance makes
    // it exactly 2000 ms, which pins the delay from both sides without any real waiting.
    EXPECT_TRUE(titles.requests().isEmpty());
    EXPECT_EQ(conversations().first().title, longRequest.left(50));
    clock.advance(1ms);
    // No event loop runs between the advance and these checks, so the request, the answer and the
    // store update must all have happened inside it.
    ASSERT_EQ(titles.requests().size(), 1);
    EXPECT_EQ(titles.requests().first().prompt, SharedChatSession::titlePrompt + longRequest);
    EXPECT_EQ(conversations().first().title, QStringLiteral("Printing Press History"));
}

// The first turn fixes the chat's system prompt. The second brings a different one, which must
// reach neither the model nor the store, and its save must add to the stored conversation instead
// of replacing it.
TEST_F(ChatTest, ASecondTurnReusesTheChatsSystemPromptAndAppendsExactlyTwoMessages)
{
    // Scripts are used up in the order they were enqueued, one for each turn that reaches the
    // model.
    model.enqueue(Script{{text(QStringLiteral("One.")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("Two.")), finish()}});
    titles.enqueue(QStringLiteral("Counting"));
    auto session = makeSession();

    Turn first;
    first.systemPrompt = QStringLiteral("First prompt");
    first.titleSeed = QStringLiteral("Count");
    // turn runs a whole turn and returns how often its completion was called, so 1 rules out both
    // a missing and a repeated callback.
    EXPECT_EQ(turn(*session, QStringLiteral("Count"), first), 1);
    // The generated title has to be in the store before the second turn, or the check at the end
    // could not tell whether that turn's save put the provisional one back.
    clock.advance(2s);
    ASSERT_EQ(conversations().size(), 1);
    const QUuid id = conversations().first().id;
    EXPECT_EQ(conversations().first().title, QStringLiteral("Counting"));

    Turn second;
    second.systemPrompt = QStringLiteral("A different prompt this time");
    EXPECT_EQ(turn(*session, QStringLiteral("Again"), second), 1);

    ASSERT_EQ(model.requests().size(), 2);
    EXPECT_EQ(model.requests().at(1).systemPrompt, QStringLiteral("First prompt"));
    QStringList sent;
    for (const llm::Message& m : model.requests().at(1).messages)
        sent.append(sentText(m));
    // The history goes out oldest first and includes the model's own earlier answer, with the new
    // question last.
    EXPECT_EQ(sent, (QStringList{"Count", "One.", "Again"}));

    ASSERT_EQ(conversations().size(), 1);
    const QList<ChatMessage> stored = storedMessages(id);
    EXPECT_EQ(contents(stored), (QStringList{"user:Count", "assistant:One.", "user:Again", "assistant:Two."}));
    // The later save starts from the stored record: the generated title stays.
    EXPECT_EQ(conversations().first().title, QStringLiteral("Counting"));
    EXPECT_EQ(titles.requests().size(), 1) << "only a new conversation gets a title";
    EXPECT_GE(conversations().first().updatedAt, conversations().first().createdAt);
}

// The command's tool choice passes through three places: the first request's tool policy, the
// session's own fields, and the stored conversation. The second turn has no command, so its policy
// can come only from what the chat kept.
TEST_F(ChatTest, ACommandTurnCopiesItsToolSettingsIntoTheChat)
{
    // The turn below sends the text with the placeholder already filled in, so the session
    // receives ready text and the command serves here for its settings and its name.
    Command command(QStringLiteral("Research"), QStringLiteral("Use search_web on {{selectedText}}"),
                    OutputMode::showInChat);
    command.toolsEnabled = true;
    command.enabledToolNames = QStringLiteral("search_web");
    model.enqueue(Script{{text(QStringLiteral("Found it.")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("More.")), finish()}});
    auto session = makeSession();
    // The capture has to exist before the turn starts, since the line it is asked for is written
    // at the start of the stream.
    LogCapture log;

    Turn commandTurn;
    commandTurn.command = command;
    EXPECT_EQ(turn(*session, QStringLiteral("Use search_web on Oslo"), commandTurn), 1);
    EXPECT_EQ(session->conversationToolsEnabled(), true);
    EXPECT_EQ(session->conversationEnabledToolNames(), QStringLiteral("search_web"));
    ASSERT_TRUE(model.requests().first().command);
    ASSERT_TRUE(model.requests().first().toolPolicy);
    EXPECT_EQ(model.requests().first().toolPolicy->toolsEnabled, true);
    EXPECT_EQ(model.requests().first().toolPolicy->enabledToolNames, QStringLiteral("search_web"));
    // The id is nil because the conversation is first created by the save at the end of the turn.
    // The one message counted is the question.
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Starting chat stream")),
              QStringList{"Starting chat stream; command=Research conversationID=nil messages=1"});

    // A later free request in the same chat keeps the command's tool choice.
    EXPECT_EQ(turn(*session, QStringLiteral("And Bergen?")), 1);
    const ChatStreamRequest& later = model.requests().at(1);
    EXPECT_FALSE(later.command.has_value());
    ASSERT_TRUE(later.toolPolicy);
    EXPECT_EQ(later.toolPolicy->toolsEnabled, true);
    EXPECT_EQ(later.toolPolicy->enabledToolNames, QStringLiteral("search_web"));

    // ... and the settings are stored with the conversation.
    ASSERT_EQ(conversations().size(), 1);
    EXPECT_EQ(conversations().first().toolsEnabled, true);
    EXPECT_EQ(conversations().first().enabledToolNames, QStringLiteral("search_web"));
    // By the second turn the chat has a stored conversation, so its id appears. The three messages
    // are the first question, its answer and the new question.
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Starting chat stream")).last(),
              QStringLiteral("Starting chat stream; command=freeform conversationID=%1 messages=3")
                  .arg(RecordIdentity::uuidText(conversations().first().id)));
}

// The first call goes through every stage: input started, two pieces of arguments, input ended,
// call, result. The second arrives as a finished call and fails. Both come before any text and so
// share one segment, and neither the error nor the finished step in between keeps the closing text
// from arriving.
TEST_F(ChatTest, ToolCallsBecomeRecordsAndAFailedToolDoesNotEndTheTurn)
{
    model.enqueue(Script{{inputStart(QStringLiteral("c1"), QStringLiteral("weather")),
                          inputDelta(QStringLiteral("c1"), QStringLiteral("{\"city\":")),
                          inputDelta(QStringLiteral("c1"), QStringLiteral("\"Oslo\"}")),
                          inputEnd(QStringLiteral("c1")),
                          toolCall(QStringLiteral("c1"), QStringLiteral("weather"), QJsonObject{{"city", "Oslo"}}),
                          toolResult(QStringLiteral("c1"), QStringLiteral("weather"), QStringLiteral("sunny")),
                          toolCall(QStringLiteral("c2"), QStringLiteral("files"), QJsonObject{{"path", "/tmp/a/b"}}),
                          toolError(QStringLiteral("c2"), QStringLiteral("files"), QJsonObject{{"path", "/tmp/a/b"}},
                                    QStringLiteral("no such file")),
                          stepFinish(llm::FinishReason::ToolCalls),
                          text(QStringLiteral("Sunny in Oslo.")),
                          finish()}});
    auto session = makeSession();
    LogCapture log;
    EXPECT_EQ(turn(*session, QStringLiteral("Weather?")), 1);

    ASSERT_EQ(session->messages().size(), 2);
    const ChatMessage& answer = session->messages().at(1);
    // Tool activity leaves no trace in the content, which holds only the text.
    EXPECT_EQ(answer.content, QStringLiteral("Sunny in Oslo."));
    EXPECT_EQ(session->errorMessage(), std::nullopt);
    ASSERT_TRUE(answer.toolCalls());
    const QList<ToolCallRecord> calls = *answer.toolCalls();
    ASSERT_EQ(calls.size(), 2);
    // Arguments are kept as indented JSON built from the final call, not as the raw pieces
    // {"city": and "Oslo"} that were streamed. A text result is kept as JSON too, hence the quotes
    // around sunny, while an error is plain text behind "Error: ".
    EXPECT_EQ(calls.at(0), (ToolCallRecord{"c1", "weather", "{\n  \"city\" : \"Oslo\"\n}", "\"sunny\""}));
    EXPECT_EQ(calls.at(1), (ToolCallRecord{"c2", "files", "{\n  \"path\" : \"/tmp/a/b\"\n}", "Error: no such file"}));
    ASSERT_TRUE(answer.segments());
    EXPECT_EQ(describe(*answer.segments()),
              (QStringList{"tools:[c1 \"sunny\"; c2 Error: no such file]", "text:Sunny in Oslo."}));

    const QStringList chat = log.messages(QStringLiteral("Chat"));
    // These checks ask only whether each line is there. Their order, and other lines in between,
    // do not matter here.
    EXPECT_TRUE(chat.contains("Tool input started; command=freeform tool=weather id=c1"));
    EXPECT_TRUE(chat.contains("Tool input completed; command=freeform id=c1"));
    EXPECT_TRUE(chat.contains("Tool call received; command=freeform tool=weather id=c1"));
    EXPECT_TRUE(chat.contains("Tool result received; command=freeform tool=weather id=c1"));
    EXPECT_TRUE(chat.contains("Tool error; command=freeform tool=files id=c2 error=no such file"));
    EXPECT_TRUE(chat.contains("Chat step finished; command=freeform reason=tool-calls raw=nil totalTokens=0"));
}

// --- Stopping and replacing --------------------------------------------------

TEST_F(ChatTest, StopKeepsThePartialAnswerAbortsTheTurnAndHandlesNothingMore)
{
    // Text and a call that gets no result, then silence: the turn can be stopped while both of its
    // segments are still unfinished.
    model.enqueue(Script{{text(QStringLiteral("Half an ")), toolCall(QStringLiteral("c1"), QStringLiteral("shell"), QJsonObject{})},
                         std::nullopt, /*stall*/ true});
    auto session = makeSession();
    int completions = 0;
    start(*session, QStringLiteral("Do it"), {}, &completions);
    // Both segments must be live before the stop, because the partial answer is made of what has
    // arrived by then.
    ASSERT_TRUE(spinUntil([&] { return session->streamingSegments().size() == 2; }));
    const auto feed = model.feed(0);

    // Set by hand to show that stopping neither clears an error already on screen nor puts one of
    // its own in its place.
    session->setErrorMessage(QStringLiteral("an earlier error"));
    // The checks that follow run with no event loop in between, so the stop must abort the
    // request, clear the live state and add the partial answer before it returns.
    session->cancelStreaming();

    EXPECT_EQ(feed->cancels, 1) << "the model request is aborted, so no further tool starts";
    EXPECT_FALSE(session->isStreaming());
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    EXPECT_EQ(session->errorMessage(), QStringLiteral("an earlier error"));
    ASSERT_EQ(session->messages().size(), 2);
    const ChatMessage partial = session->messages().at(1);
    EXPECT_EQ(partial.content, QStringLiteral("Half an "));
    ASSERT_TRUE(partial.toolCalls());
    // "Calling..." is what a call shows until its result arrives. A stopped answer keeps it, since
    // no result will come.
    EXPECT_EQ(partial.toolCalls()->first().result, QStringLiteral("Calling..."));

    // Parts that still arrive are dropped.
    feed->push(text(QStringLiteral("more text")));
    feed->push(toolCall(QStringLiteral("c2"), QStringLiteral("shell"), QJsonObject{}));
    // The feed was not ended, so the abort alone must bring the turn to its completion. The spin
    // after it gives the two late parts time to do harm if they were still handled.
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    spinFor(30);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session->messages().size(), 2);
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    EXPECT_FALSE(session->isStreaming());
    EXPECT_TRUE(conversations().isEmpty()) << "a stopped turn is not saved";

    // The partial answer reaches the store with the next save.
    model.enqueue(Script{{text(QStringLiteral("Done.")), finish()}});
    // Nothing was stored before, so this save creates the conversation and writes all four
    // messages, the stopped question and its partial answer among them.
    EXPECT_EQ(turn(*session, QStringLiteral("Go on")), 1);
    ASSERT_EQ(conversations().size(), 1);
    EXPECT_EQ(contents(storedMessages(conversations().first().id)),
              (QStringList{"user:Do it", "assistant:Half an ", "user:Go on", "assistant:Done."}));
}

// start only schedules the turn, so this stop comes before the turn has done anything. The turn
// must notice it when it begins, leave the model alone and still call its completion, or a caller
// waiting for that would wait for good.
TEST_F(ChatTest, StopBeforeTheTurnBeganStillCompletesOnce)
{
    auto session = makeSession();
    int completions = 0;
    start(*session, QStringLiteral("Hi"), {}, &completions);
    session->cancelStreaming();
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    // The extra time matters for the check on the model: a turn that merely began late would reach
    // it during this spin.
    spinFor(20);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(model.turns(), 0) << "no request for a turn stopped before it began";
    EXPECT_FALSE(session->isStreaming());
}

// Two turns of one session overlap here. The old one is kept open past its cancel until the new
// one is streaming, so that its ending runs while the shared streaming flag and live segments
// already belong to the other turn. An ending that cleared them without asking whose they are
// would fail the checks below.
TEST_F(ChatTest, AReplacedTurnNeverTouchesTheTurnThatReplacedIt)
{
    auto session = makeSession();
    LogCapture log;
    // The old turn notices its cancel only once the new one streams.
    Script slow{{text(QStringLiteral("old"))}, std::nullopt, /*stall*/ true};
    // The cancel is still counted, but this feed stays open until the test ends it. Without that
    // the old turn could be gone before the new one streams, and there would be no overlap to
    // test.
    slow.deafToCancel = true;
    model.enqueue(slow);
    int firstDone = 0;
    start(*session, QStringLiteral("First"), {}, &firstDone);
    ASSERT_TRUE(spinUntil([&] { return session->streamingSegments().size() == 1; }));
    const auto oldFeed = model.feed(0);

    model.enqueue(Script{{text(QStringLiteral("new"))}, std::nullopt, true});
    int secondDone = 0;
    // A start during a running turn cancels the old one at once, while the new one begins later
    // from the event loop. In between the chat is not streaming, which is what the next checks
    // see.
    start(*session, QStringLiteral("Second"), {}, &secondDone);
    EXPECT_EQ(oldFeed->cancels, 1);
    EXPECT_FALSE(session->isStreaming()) << "the old turn's state is cleared at once";
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Replacing")),
              QStringList{"Replacing active chat stream with a new request"});

    ASSERT_TRUE(spinUntil([&] { return describe(session->streamingSegments()) == QStringList{"text:new"}; }));
    EXPECT_TRUE(session->isStreaming());
    // Proves that the old turn is still open at this point, so the overlap is real.
    EXPECT_EQ(firstDone, 0);

    // Now the old turn ends: it must leave the new one's state alone.
    oldFeed->push(text(QStringLiteral("late")));
    oldFeed->end();
    ASSERT_TRUE(spinUntil([&] { return firstDone > 0; }));
    spinFor(30);
    // Only the old turn's own completion was called. The flag and the segments still show the new
    // turn, and the text "late" got into neither.
    EXPECT_EQ(firstDone, 1);
    EXPECT_TRUE(session->isStreaming());
    EXPECT_EQ(describe(session->streamingSegments()), QStringList{"text:new"});
    EXPECT_EQ(secondDone, 0);

    const auto newFeed = model.feed(1);
    newFeed->push(finish());
    newFeed->end();
    ASSERT_TRUE(spinUntil([&] { return secondDone > 0; }));
    spinFor(20);
    EXPECT_EQ(secondDone, 1);
    EXPECT_EQ(firstDone, 1);
    // Unlike a stop, which keeps what had arrived, a replacement drops the partial answer "old".
    // The question "First" stays, and the new turn's save stores it along with the rest.
    EXPECT_EQ(contents(session->messages()), (QStringList{"user:First", "user:Second", "assistant:new"}))
        << "a replaced turn adds no partial answer";
    EXPECT_EQ(conversations().size(), 1);
}

// Runs the same partial turn twice, once ended by a reset and once by loading another
// conversation. Both must call the completion once and clear the input and the error, and neither
// may carry the word "partial" into what the chat shows next.
TEST_F(ChatTest, ResetAndLoadStopTheTurnAndDropItsPartialAnswer)
{
    // A stored conversation to load.
    Conversation other(QStringLiteral("Other"));
    other.systemPrompt = QStringLiteral("Other prompt");
    other.toolsEnabled = false;
    ChatMessage q(MessageRole::user, QStringLiteral("Old question"));
    ChatMessage a(MessageRole::assistant, QStringLiteral("Old answer"));
    // The answer is dated a second after the question but passed to the store first, so the order
    // seen after loading has to come from the times and not from the order of saving.
    a.createdAt = q.createdAt.addSecs(1);
    ASSERT_TRUE(store->saveChat(other, {a, q}));

    for (const bool load : {false, true}) {
        SCOPED_TRACE(load ? "load" : "reset");
        model.enqueue(Script{{text(QStringLiteral("partial"))}, std::nullopt, true});
        auto session = makeSession();
        int completions = 0;
        start(*session, QStringLiteral("Q"), {}, &completions);
        ASSERT_TRUE(spinUntil([&] { return !session->streamingSegments().isEmpty(); }));
        // Input and error are filled so that clearing them can be seen. With both still empty the
        // checks below would pass without any clearing.
        session->setInputText(QStringLiteral("typing"));
        session->setErrorMessage(QStringLiteral("old error"));

        if (load)
            session->loadConversation(other);
        else
            session->reset();

        ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(session->isStreaming());
        EXPECT_TRUE(session->inputText().isEmpty());
        EXPECT_EQ(session->errorMessage(), std::nullopt);
        if (load) {
            // The messages are now those of the loaded conversation alone, and the prompt and tool
            // setting are taken from it too, so the next turn continues that chat and not the one
            // that was stopped.
            EXPECT_EQ(contents(session->messages()), (QStringList{"user:Old question", "assistant:Old answer"}));
            ASSERT_TRUE(session->activeConversation());
            EXPECT_EQ(session->activeConversation()->id, other.id);
            EXPECT_EQ(session->conversationSystemPrompt(), QStringLiteral("Other prompt"));
            EXPECT_EQ(session->conversationToolsEnabled(), false);
        } else {
            EXPECT_TRUE(session->messages().isEmpty());
            EXPECT_FALSE(session->activeConversation());
            EXPECT_FALSE(session->conversationSystemPrompt());
        }
    }
    EXPECT_EQ(conversations().size(), 1) << "nothing of the stopped turns was stored";
}

// A chat closed mid-answer (its window, or a bar a fresh panel replaced)
// loses nothing: the turn runs to its end and the question and the answer
// are stored and titled; the session then goes by itself. Quitting (the
// application state going) still stops a turn.
TEST_F(ChatTest, ATurnOutlivesItsClosedChatUntilSavedButNotTheApplication)
{
    // The stream stalls after the first words, which leaves the turn open while its chat is
    // closed.
    model.enqueue(Script{{text(QStringLiteral("The answer "))}, std::nullopt, true});
    auto owner = std::make_unique<QObject>();
    // release gives up the smart pointer's ownership and the parent takes over. If both kept it,
    // the session would be deleted twice.
    SharedChatSession* session = makeSession().release();
    session->setParent(owner.get());
    // A QPointer turns null when its object is destroyed, so the test can ask whether the session
    // still lives without touching freed memory.
    const QPointer<SharedChatSession> alive(session);
    int completions = 0;
    Turn options;
    options.titleSeed = QStringLiteral("Closed mid-answer");
    start(*session, QStringLiteral("Closed mid-answer"), options, &completions);
    ASSERT_TRUE(spinUntil([&] { return !session->streamingSegments().isEmpty(); }));

    // This has to come before the owner goes, because a QObject deletes its children with itself.
    // With a turn running the session must have left its parent by the time of the reset.
    session->outliveOwner();
    owner.reset();
    ASSERT_TRUE(alive) << "the session went with its owner";
    const auto feed = model.feed(0);
    EXPECT_EQ(feed->cancels, 0);
    feed->push(text(QStringLiteral("arrives after the close.")));
    feed->push(finish());
    feed->end();
    // Qt can hold back deferred deletes while events are being processed by hand, so they are sent
    // explicitly. Otherwise the session might stay around although it had already asked to be
    // deleted.
    ASSERT_TRUE(spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !alive;
    })) << "the session stayed after its turn";
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(conversations().size(), 1);
    const Conversation stored = conversations().first();
    EXPECT_EQ(contents(storedMessages(stored.id)),
              (QStringList{"user:Closed mid-answer", "assistant:The answer arrives after the close."}));
    // The session is gone by now, so the wait for the title and the writing of it must not depend
    // on the session object.
    titles.enqueue(QStringLiteral("Closed Chat"));
    clock.advance(2s);
    EXPECT_EQ(conversations().first().title, QStringLiteral("Closed Chat"));

    // An idle session goes with its owner.
    auto idleOwner = std::make_unique<QObject>();
    SharedChatSession* idle = makeSession().release();
    idle->setParent(idleOwner.get());
    const QPointer<SharedChatSession> idleAlive(idle);
    // Nothing is running or unsaved here, so the call must leave the session with its parent. It
    // is checked right after the reset with no event loop run, so it has to die together with the
    // owner.
    idle->outliveOwner();
    idleOwner.reset();
    EXPECT_FALSE(idleAlive);

    // Quitting mid-turn stops the turn of a closed chat: nothing more is
    // stored, nothing is called back.
    model.enqueue(Script{{text(QStringLiteral("a"))}, std::nullopt, true});
    auto lastOwner = std::make_unique<QObject>();
    SharedChatSession* last = makeSession().release();
    last->setParent(lastOwner.get());
    int lastCompletions = 0;
    start(*last, QStringLiteral("Q"), {}, &lastCompletions);
    ASSERT_TRUE(spinUntil([&] { return !last->streamingSegments().isEmpty(); }));
    last->outliveOwner();
    lastOwner.reset();
    // The application state goes while the turn is open. The cancel is expected at once, and the
    // session pointer is not used again, since the session may no longer exist.
    appState.reset();
    EXPECT_EQ(model.feed(1)->cancels, 1);
    model.feed(1)->push(text(QStringLiteral("b")));
    spinFor(50);
    // The completion stays uncalled, because whatever it would reach may be going away as well.
    // The one stored conversation is the one from the first part of the test.
    EXPECT_EQ(lastCompletions, 0);
    EXPECT_EQ(conversations().size(), 1);
}

// A closed chat whose turn fails keeps what it had, as an open one shows it:
// the question, what came of the answer, and the error as a note beside
// them. Whether the window closed before the failure or after it.
class ClosedChatFailure : public ChatTest, public ::testing::WithParamInterface<bool> {};

// The parameter decides the order. When true, the chat closes first and the running turn fails
// later with no window. When false, the turn has failed and ended before the close, so the session
// has to save at the moment of closing although no turn is running any more. The same three
// messages must be stored either way.
TEST_P(ClosedChatFailure, StoresTheQuestionWhatCameAndTheError)
{
    const bool closeFirst = GetParam();
    // Passed to the feed's end, this text makes the stream fail instead of finishing. It comes
    // back in the stored system message behind a fixed lead, so a later reader sees why the answer
    // is short.
    const QString cut = QStringLiteral("The response ended before it was complete");
    model.enqueue(Script{{text(QStringLiteral("What came "))}, std::nullopt, true});
    auto owner = std::make_unique<QObject>();
    SharedChatSession* session = makeSession().release();
    session->setParent(owner.get());
    const QPointer<SharedChatSession> alive(session);
    int completions = 0;
    start(*session, QStringLiteral("Cut short?"), {}, &completions);
    ASSERT_TRUE(spinUntil([&] { return !session->streamingSegments().isEmpty(); }));

    if (closeFirst) {
        session->outliveOwner();
        owner.reset();
        model.feed(0)->end(cut);
    } else {
        model.feed(0)->end(cut);
        ASSERT_TRUE(spinUntil([&] { return completions == 1; }));
        // While the chat is open the failed turn exists only in the session, which is why the
        // close below must not simply drop the session.
        EXPECT_TRUE(conversations().isEmpty()) << "an open chat keeps the failed turn for its next save";
        session->outliveOwner();
        owner.reset();
    }
    ASSERT_TRUE(spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !alive;
    })) << "the session stayed";
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(conversations().size(), 1) << "the closed chat's turn was lost";
    EXPECT_EQ(contents(storedMessages(conversations().first().id)),
              (QStringList{"user:Cut short?", "assistant:What came ", "system:The answer stopped with an error: " + cut}));
    // The save worked, so there is nothing to tell the user. The failed answer itself is reported
    // inside the chat.
    EXPECT_TRUE(notifications.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Chat, ClosedChatFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // suffixes, and each must be unique.
                             return std::string(info.param ? "ClosedBeforeTheFailure" : "ClosedAfterTheFailure");
                         });

// A closed chat's save that fails (a full disk) is never dropped silently:
// the user is told once, and it is tried again later until it is stored.
TEST_F(ChatTest, AClosedChatsFailedSaveIsToldAndTriedAgain)
{
    // The failure has to hit the save and not the stream, so the answer starts and the chat is
    // closed while the store still works.
    model.enqueue(Script{{text(QStringLiteral("Kept "))}, std::nullopt, true});
    auto owner = std::make_unique<QObject>();
    SharedChatSession* session = makeSession().release();
    session->setParent(owner.get());
    const QPointer<SharedChatSession> alive(session);
    int completions = 0;
    start(*session, QStringLiteral("Disk full?"), {}, &completions);
    ASSERT_TRUE(spinUntil([&] { return !session->streamingSegments().isEmpty(); }));
    session->outliveOwner();
    owner.reset();

    // From here on writing messages fails. It is broken before the last parts arrive, so the very
    // first save of this turn meets the failure.
    breakMessageInserts();
    model.feed(0)->push(text(QStringLiteral("all of it.")));
    model.feed(0)->push(finish());
    model.feed(0)->end();
    // The completion is called although the save failed: it marks the end of the turn, not of the
    // storing. The session stays on because it still holds the unsaved answer.
    ASSERT_TRUE(spinUntil([&] { return completions == 1; }));
    EXPECT_TRUE(conversations().isEmpty());
    ASSERT_EQ(notifications.size(), 1);
    // The window is gone, so the notice has to say by itself which chat is meant, through the
    // question, and what went wrong, through the store's reason.
    EXPECT_TRUE(notifications.first().startsWith(QStringLiteral("Kelm could not save a closed chat: ")));
    EXPECT_TRUE(notifications.first().contains(QStringLiteral("Disk full?")));
    EXPECT_TRUE(notifications.first().contains(QStringLiteral("disk quota exceeded")));

    // Still full at the first retry: tried again later, without a second word.
    clock.advance(SharedChatSession::closedChatSaveRetries.at(0));
    // Gives the retry time to run and fail. A session that gave up or told the user again would
    // show it in the next three checks.
    spinFor(20);
    ASSERT_TRUE(alive) << "the session gave up after one retry";
    EXPECT_TRUE(conversations().isEmpty());
    EXPECT_EQ(notifications.size(), 1);

    repairMessageInserts();
    // The waits come from a list and are used one after the other. The store works again before
    // the second one runs out, so this attempt succeeds and the session can go.
    clock.advance(SharedChatSession::closedChatSaveRetries.at(1));
    ASSERT_TRUE(spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !alive;
    })) << "the session stayed after its save";
    ASSERT_EQ(conversations().size(), 1);
    EXPECT_EQ(contents(storedMessages(conversations().first().id)),
              (QStringList{"user:Disk full?", "assistant:Kept all of it."}));
    EXPECT_EQ(notifications.size(), 1);
}

// --- Errors and empty answers ------------------------------------------------

struct EndCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ from the others.
    const char* name;
    Script script;
    // Makes the turn a command called Agent with tools on. That changes the text for an empty
    // answer, which then speaks of tool calls, and the command shown in the log.
    bool commandWithTools = false;
    // When set, building the request fails with this text. The model is then not asked, so the
    // case's script stays unused.
    std::optional<QString> builderFailure;
    // The last message of the chat afterwards.
    QString lastContent;
    // Expected results in call order. A call whose input has only started shows "Preparing...",
    // and one still open when the turn fails shows the failure, as in "Error: rate limited".
    QStringList lastToolResults;
    // For an empty answer this repeats the last content. For a failure it holds the reason, while
    // the content is the partial text or, if nothing came, a fixed sentence.
    std::optional<QString> errorMessage;
    // Decides three checks: whether a conversation is stored, whether the session has an active
    // one, and whether a title is asked for. It does not follow from the error message, since an
    // empty answer sets an error and is saved all the same.
    bool saved;
    QStringList chatLogLines; // must appear in the "Chat" category, in this order
};

class EndOfTurn : public ChatTest, public ::testing::WithParamInterface<EndCase> {};

// Runs one turn per case and checks all that a user or a later save would see. Every case ends
// with two messages, so even a turn that failed before the model answered leaves an assistant
// message below the question.
TEST_P(EndOfTurn, ShowsAndSavesWhatTheChatShould)
{
    const EndCase& c = GetParam();
    model.enqueue(c.script);
    auto session = makeSession();
    LogCapture log;
    QList<bool> streamingValues;
    // Records the flag's value at each signal. The exact list true, false catches a repeated
    // signal as well as a flicker in the middle of the turn.
    QObject::connect(session.get(), &SharedChatSession::isStreamingChanged,
                     [&] { streamingValues.append(session->isStreaming()); });

    Turn options;
    options.titleSeed = QStringLiteral("Q");
    options.builderFailure = c.builderFailure;
    if (c.commandWithTools) {
        Command command(QStringLiteral("Agent"), QStringLiteral("Do things"), OutputMode::showInChat);
        command.toolsEnabled = true;
        options.command = command;
    }
    EXPECT_EQ(turn(*session, QStringLiteral("Q"), options), 1);

    EXPECT_FALSE(session->isStreaming());
    EXPECT_EQ(streamingValues, (QList<bool>{true, false}));
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    ASSERT_EQ(session->messages().size(), 2);
    const ChatMessage& last = session->messages().last();
    EXPECT_EQ(last.role, MessageRole::assistant);
    EXPECT_EQ(last.content, c.lastContent);
    QStringList results;
    // An answer without tool calls counts as an empty list here, so such cases can leave the
    // expected results empty.
    for (const ToolCallRecord& r : last.toolCalls().value_or(QList<ToolCallRecord>()))
        results.append(r.result);
    EXPECT_EQ(results, c.lastToolResults);
    EXPECT_EQ(session->errorMessage(), c.errorMessage);
    EXPECT_EQ(conversations().size(), c.saved ? 1 : 0);
    EXPECT_EQ(session->activeConversation().has_value(), c.saved);
    EXPECT_EQ(model.turns(), c.builderFailure ? 0 : 1);

    const QStringList chat = log.messages(QStringLiteral("Chat"));
    qsizetype from = 0;
    // Each search starts just behind the last hit: a line found at 3 makes the next search begin
    // at 4. That enforces the order but lets other lines lie between. After a miss the position
    // stays, so the remaining lines are still checked.
    for (const QString& expected : c.chatLogLines) {
        const qsizetype at = chat.indexOf(expected, from);
        EXPECT_GE(at, 0) << "missing log line: " << expected.toStdString();
        if (at >= 0)
            from = at + 1;
    }

    // A saved turn of a new chat asks for a title; a failed one does not.
    clock.advance(2s);
    // A failed turn has stored no conversation, so there is nothing a title could be written to.
    // An empty answer does get one, because the title is made from the question.
    EXPECT_EQ(titles.requests().size(), c.saved ? 1 : 0);
}

// The reason shown is the raw text if there is one (end_turn wins over other), else the name of
// the reason, else "unknown". Of several finish parts the last counts: tool-calls, length,
// content-filter gives content-filter. White space alone is not usable output and has its own
// sentence, while a tool input that has merely started counts as an answer and sets no error.
// After a real failure a partial answer is kept, and the open call is closed with the error text.
INSTANTIATE_TEST_SUITE_P(
    Texts, EndOfTurn,
    ::testing::Values(
        EndCase{"FinishOnly", Script{{finish(llm::FinishReason::Stop)}}, false, std::nullopt,
                "The model returned an empty response. Finish reason: stop.", {},
                "The model returned an empty response. Finish reason: stop.", true,
                {"Chat stream finished event; command=freeform reason=stop raw=nil totalTokens=0",
                 "Chat stream produced no visible output; command=freeform reason=stop raw=nil"}},
        EndCase{"RawReasonWins", Script{{finish(llm::FinishReason::Other, QStringLiteral("end_turn"), 7)}}, false,
                std::nullopt, "The model returned an empty response. Finish reason: end_turn.", {},
                "The model returned an empty response. Finish reason: end_turn.", true,
                {"Chat stream finished event; command=freeform reason=other raw=end_turn totalTokens=7",
                 "Chat stream produced no visible output; command=freeform reason=other raw=end_turn"}},
        EndCase{"NoFinishPart", Script{{}}, false, std::nullopt,
                "The model returned an empty response. Finish reason: unknown.", {},
                "The model returned an empty response. Finish reason: unknown.", true,
                {"Chat stream produced no visible output; command=freeform reason=nil raw=nil"}},
        EndCase{"LastFinishWins",
                Script{{stepFinish(llm::FinishReason::ToolCalls), stepFinish(llm::FinishReason::Length),
                        finish(llm::FinishReason::ContentFilter)}},
                false, std::nullopt, "The model returned an empty response. Finish reason: content-filter.", {},
                "The model returned an empty response. Finish reason: content-filter.", true, {}},
        EndCase{"BlankText", Script{{text(QStringLiteral("  ")), text(QStringLiteral("\n")), finish()}}, false,
                std::nullopt, "The response ended before any usable output was produced. Finish reason: stop.", {},
                "The response ended before any usable output was produced. Finish reason: stop.", true, {}},
        EndCase{"CommandWithTools", Script{{finish()}}, true, std::nullopt,
                "The model returned an empty response before making any tool calls. Finish reason: stop.", {},
                "The model returned an empty response before making any tool calls. Finish reason: stop.", true,
                {"Chat stream produced no visible output; command=Agent reason=stop raw=nil"}},
        EndCase{"ToolInputOnlyIsAnAnswer", Script{{inputStart(QStringLiteral("c1"), QStringLiteral("search"))}}, false,
                std::nullopt, "", {"Preparing..."}, std::nullopt, true, {}},
        EndCase{"ErrorPartKeepsThePartialAnswer",
                Script{{text(QStringLiteral("Part")), toolCall(QStringLiteral("c1"), QStringLiteral("search"), QJsonObject{}),
                        errorPart(QStringLiteral("rate limited"))}},
                false, std::nullopt, "Part", {"Error: rate limited"}, QStringLiteral("rate limited"), false,
                {"Chat stream emitted error part: rate limited", "Chat stream failed: rate limited"}},
        EndCase{"StreamFailsBeforeAnyPart", Script{{}, QStringLiteral("No active provider configured")}, false,
                std::nullopt, "An error occurred during tool execution.", {}, QStringLiteral("No active provider configured"),
                false, {"Chat stream failed: No active provider configured"}},
        EndCase{"BuilderFails", Script{{finish()}}, false, QStringLiteral("settings unreadable"),
                "An error occurred during tool execution.", {}, QStringLiteral("settings unreadable"), false,
                {"Chat stream failed: settings unreadable"}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The failure passes from the stream to the turn, and either could log it. Counting the lines that
// contain "fail" catches one failure being reported twice.
TEST_F(ChatTest, AStreamThatFailsBeforeAnyPartLogsOneChatError)
{
    model.enqueue(Script{{}, QStringLiteral("No active provider configured")});
    auto session = makeSession();
    LogCapture log;
    EXPECT_EQ(turn(*session, QStringLiteral("Q")), 1);
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Chat stream")).filter(QStringLiteral("fail")).size(), 1);
}

// Without a store the turn gives up before it streams: the flag does not change, the model is not
// asked and nothing is logged. The completion is still called, and the question stays in the chat
// with the error beside it.
TEST_F(ChatTest, WithoutAStoreTheTurnEndsAtOnceWithAppNotInitialized)
{
    appState->setModelContainer(nullptr);
    auto session = makeSession();
    SignalCount streaming(session.get(), &SharedChatSession::isStreamingChanged);
    LogCapture log;
    EXPECT_EQ(turn(*session, QStringLiteral("Hi")), 1);
    EXPECT_EQ(session->errorMessage(), QStringLiteral("App not initialized"));
    EXPECT_EQ(streaming.count(), 0) << "isStreaming is never true";
    EXPECT_EQ(session->messages().size(), 1);
    EXPECT_EQ(model.turns(), 0);
    EXPECT_TRUE(log.messages(QStringLiteral("Chat")).isEmpty());

    // The finished turn is not mistaken for a running one next time.
    appState->setModelContainer(store.get());
    // A second turn in the same session shows that the early end left nothing behind. If the first
    // were still marked as running, this start would log that it replaces it.
    EXPECT_EQ(turn(*session, QStringLiteral("Again")), 1);
    EXPECT_TRUE(log.matching(QStringLiteral("Chat"), QStringLiteral("Replacing")).isEmpty());
}

// --- Saving --------------------------------------------------------------------

TEST_F(ChatTest, AFailedSaveKeepsTheAnswerReportsThePathAndTheNextSaveStoresEverything)
{
    // Writing messages fails from here on. The conversation record must not stay behind without
    // its messages, which the empty list of conversations below confirms.
    breakMessageInserts();
    model.enqueue(Script{{text(QStringLiteral("Answer one")), finish()}});
    auto session = makeSession();
    LogCapture log;
    EXPECT_EQ(turn(*session, QStringLiteral("Question one")), 1);

    EXPECT_EQ(contents(session->messages()), (QStringList{"user:Question one", "assistant:Answer one"}));
    // The chat shows only this general sentence. The path and the reason go to the application
    // state, in the failure message checked below.
    EXPECT_EQ(session->errorMessage(), QStringLiteral("Response generated, but local chat history could not be saved."));
    // The conversation must not count as active, or the next save would take it for a stored one
    // instead of creating it.
    EXPECT_FALSE(session->activeConversation());
    EXPECT_TRUE(conversations().isEmpty()) << "the conversation and its messages are one transaction";
    ASSERT_TRUE(appState->modelStoreFailureMessage());
    const QStringList lines = appState->modelStoreFailureMessage()->split(QLatin1Char('\n'));
    // The message has a fixed shape of three lines: what failed, the path and the reason. The
    // reason is matched only in part, because the rest of its wording comes from the store.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.at(0), QStringLiteral("Kelm could not save to its local data store."));
    EXPECT_EQ(lines.at(1), QStringLiteral("Path: ") + storePath());
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("Reason: ")));
    EXPECT_TRUE(lines.at(2).contains(QStringLiteral("disk quota exceeded")));
    const QStringList failures = log.matching(QStringLiteral("Chat"), QStringLiteral("Failed to "));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.first().startsWith(QStringLiteral("Failed to create conversation: ")));

    repairMessageInserts();
    model.enqueue(Script{{text(QStringLiteral("Answer two")), finish()}});
    EXPECT_EQ(turn(*session, QStringLiteral("Question two")), 1);
    ASSERT_EQ(conversations().size(), 1);
    // The title comes from the chat's first question, although it was the second turn that got the
    // conversation stored.
    EXPECT_EQ(conversations().first().title, QStringLiteral("Question one"));
    EXPECT_EQ(contents(storedMessages(conversations().first().id)),
              (QStringList{"user:Question one", "assistant:Answer one", "user:Question two", "assistant:Answer two"}));
}

// Keeps the cost of a save independent of the chat's length: with 40 messages loaded, a turn may
// write its own two and may not read the message table at all. The check goes by the statements
// the store runs, since the stored result alone would look the same if all messages were read or
// written again.
TEST_F(ChatTest, ATurnsSaveWritesItsNewMessagesAndReadsNoneBack)
{
    // A long conversation opened from the history.
    Conversation conversation(QStringLiteral("Long"));
    QList<ChatMessage> history;
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    for (int i = 0; i < 40; ++i) {
        ChatMessage message(i % 2 ? MessageRole::assistant : MessageRole::user, QStringLiteral("M%1").arg(i));
        // Times one second apart give the history one definite order, and they begin a day ago so
        // that the new turns sort after it.
        message.createdAt = start.addSecs(i);
        history << message;
    }
    ASSERT_TRUE(store->saveChat(conversation, history));

    // The session saves through a second store opened on the same file after the log was set up,
    // while the test's own store stays available for checking the result.
    StatementLog statements;
    std::unique_ptr<ModelStore> traced = ModelStore::open(storePath());
    ASSERT_TRUE(traced);
    appState->setModelContainer(traced.get());
    auto session = makeSession(conversation);
    ASSERT_EQ(session->messages().size(), 40);

    for (int t = 0; t < 3; ++t) {
        model.enqueue(Script{{text(QStringLiteral("A%1").arg(t)), finish()}});
        // Cleared before each turn, so the counts belong to that turn alone. In the first round
        // this also removes the reads made by opening the store and loading the history.
        statements.clear();
        EXPECT_EQ(turn(*session, QStringLiteral("Q%1").arg(t)), 1);
        // One insert for the question and one for the answer.
        EXPECT_EQ(statements.containing(QStringLiteral("INSERT INTO ChatMessage")).size(), 2) << t;
        EXPECT_EQ(statements.containing(QStringLiteral("FROM ChatMessage")), QStringList()) << t;
    }
    // The application state is pointed back to the test's store because the traced one is
    // destroyed when this test ends.
    appState->setModelContainer(store.get());

    // What the session holds is what is stored, in the same order.
    const QList<ChatMessage> stored = storedMessages(conversation.id);
    // 40 loaded messages and two for each of the three turns: 40 + 3 * 2 = 46.
    ASSERT_EQ(stored.size(), 46);
    ASSERT_EQ(session->messages().size(), stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(session->messages().at(i).id, stored.at(i).id) << i;
        // The session's own copies must carry the conversation's id too, including the six
        // messages that were created before their save.
        EXPECT_EQ(session->messages().at(i).conversationId, conversation.id) << i;
    }
    EXPECT_EQ(contents(stored).mid(40), (QStringList{"user:Q0", "assistant:A0", "user:Q1", "assistant:A1", "user:Q2",
                                                     "assistant:A2"}));
}

// Two sessions share a conversation and each knows only what it last saw. The store goes from 2
// messages to 4 with the bar's second turn, to 6 with the history's turn, whose view still had 2,
// and to 8 with the bar's last turn, whose view had 4. Saving by comparing lengths or by rewriting
// the list would lose or double messages here.
TEST_F(ChatTest, TwoChatsOnOneConversationNeitherDropNorRepeatMessages)
{
    for (int i = 0; i < 4; ++i)
        model.enqueue(Script{{text(QStringLiteral("A%1").arg(i)), finish()}});
    auto bar = makeSession();
    EXPECT_EQ(turn(*bar, QStringLiteral("Q0")), 1);
    ASSERT_EQ(conversations().size(), 1);
    const Conversation conversation = conversations().first();
    auto history = makeSession(conversation);
    EXPECT_EQ(history->messages().size(), 2);

    EXPECT_EQ(turn(*bar, QStringLiteral("Q1")), 1);     // the store now has 4
    EXPECT_EQ(turn(*history, QStringLiteral("Q2")), 1); // its view had 2; both new ones must be added
    // After its save each chat holds the stored messages, the other's too.
    auto idsOf = [](const QList<ChatMessage>& list) {
        QList<QUuid> out;
        for (const ChatMessage& m : list)
            out << m.id;
        return out;
    };
    // Compares ids in order, so the history must have taken over the bar's stored messages
    // themselves and not equal texts under other ids.
    EXPECT_EQ(idsOf(history->messages()), idsOf(storedMessages(conversation.id)));
    EXPECT_EQ(history->messages().size(), 6);
    EXPECT_EQ(turn(*bar, QStringLiteral("Q3")), 1);     // nothing the bar holds may be stored twice
    EXPECT_EQ(idsOf(bar->messages()), idsOf(storedMessages(conversation.id)));

    const QList<ChatMessage> stored = storedMessages(conversation.id);
    QStringList texts = contents(stored);
    // Sorted because this check asks only which messages exist. Turns that run this close together
    // make their order a separate question.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"assistant:A0", "assistant:A1", "assistant:A2", "assistant:A3", "user:Q0",
                                  "user:Q1", "user:Q2", "user:Q3"}));
    QSet<QUuid> ids;
    for (const ChatMessage& m : stored)
        ids.insert(m.id);
    // A set drops repeated ids, so equal sizes mean that no id is listed twice. A copy stored
    // under a new id would show up in the texts above.
    EXPECT_EQ(ids.size(), stored.size());
    EXPECT_EQ(conversations().size(), 1);
}

// The bar still holds the id and the messages of a conversation that another window has deleted.
// Its next save has to notice that the record is gone, leave it gone, and store only the new turn
// under a new conversation.
TEST_F(ChatTest, AConversationDeletedElsewhereStaysDeletedAndTheNextTurnStartsANewOne)
{
    for (int i = 0; i < 3; ++i)
        model.enqueue(Script{{text(QStringLiteral("A%1").arg(i)), finish()}});
    auto bar = makeSession();
    EXPECT_EQ(turn(*bar, QStringLiteral("Q0")), 1);
    ASSERT_EQ(conversations().size(), 1);
    const QUuid deleted = conversations().first().id;

    // The history window deletes it while the bar still shows it. The bar
    // gives no title seed: its chat is a stored one.
    ASSERT_TRUE(store->deleteConversation(deleted));
    titles.enqueue(QStringLiteral("Begun Anew"));
    LogCapture log;
    EXPECT_EQ(turn(*bar, QStringLiteral("Q1")), 1);

    EXPECT_FALSE(store->fetchConversation(deleted)) << "the deleted conversation came back";
    ASSERT_EQ(conversations().size(), 1);
    const Conversation started = conversations().first();
    EXPECT_NE(started.id, deleted);
    EXPECT_EQ(started.title, QStringLiteral("Q1"));
    EXPECT_EQ(contents(storedMessages(started.id)), (QStringList{"user:Q1", "assistant:A1"}))
        << "none of the deleted messages is stored again";
    ASSERT_TRUE(bar->activeConversation());
    EXPECT_EQ(bar->activeConversation()->id, started.id);
    // The bar drops Q0 and A0 from its own list as well, so what it shows is again what is stored.
    EXPECT_EQ(contents(bar->messages()), (QStringList{"user:Q1", "assistant:A1"}));
    // A deletion elsewhere is not a failure of this turn, so the user sees no error and only the
    // log mentions it.
    EXPECT_EQ(bar->errorMessage(), std::nullopt);
    const QStringList notices =
        log.matching(QStringLiteral("Chat"), QStringLiteral("Conversation was deleted; starting a new conversation"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.first().contains(RecordIdentity::uuidText(deleted)));

    // Like any new conversation it gets a title from its first question.
    clock.advance(2s);
    // The turn gave no title seed, so the question itself had to serve as the text for the title.
    ASSERT_EQ(titles.requests().size(), 1);
    EXPECT_EQ(titles.requests().first().prompt, SharedChatSession::titlePrompt + QStringLiteral("Q1"));
    EXPECT_EQ(store->fetchConversation(started.id)->title, QStringLiteral("Begun Anew"));

    // The new conversation goes on as any other.
    EXPECT_EQ(turn(*bar, QStringLiteral("Q2")), 1);
    EXPECT_EQ(conversations().size(), 1);
    EXPECT_EQ(contents(storedMessages(started.id)),
              (QStringList{"user:Q1", "assistant:A1", "user:Q2", "assistant:A2"}));
}

// A later save normally takes the title from the stored record. Here that record cannot be read
// but can be written, so the save must add the new messages without putting a title of its own
// over the generated one.
TEST_F(ChatTest, AStoreThatCannotBeReadNeverOverwritesAGeneratedTitle)
{
    model.enqueue(Script{{text(QStringLiteral("A0")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("A1")), finish()}});
    titles.enqueue(QStringLiteral("Generated Title"));
    auto session = makeSession();
    Turn first;
    first.titleSeed = QStringLiteral("Q0");
    EXPECT_EQ(turn(*session, QStringLiteral("Q0"), first), 1);
    clock.advance(2s);
    // The generated title must be in the store before the connection is swapped, or there would be
    // nothing to overwrite.
    ASSERT_TRUE(spinUntil([&] { return conversations().first().title == QStringLiteral("Generated Title"); }));
    const QUuid id = conversations().first().id;

    // The next save runs on a connection whose reads fail; its writes work.
    std::unique_ptr<ModelStore> unreadable = openUnreadableStore();
    ASSERT_TRUE(unreadable);
    appState->setModelContainer(unreadable.get());
    // The session's copy of the conversation may still carry the provisional title "Q0". Writing
    // that copy back whole would lose the generated title, which the checks below would show.
    EXPECT_EQ(turn(*session, QStringLiteral("Q1")), 1);
    // Switched back before the unreadable store is destroyed at the end of the test. The checks
    // then read through the working one.
    appState->setModelContainer(store.get());

    ASSERT_TRUE(store->fetchConversation(id));
    EXPECT_EQ(store->fetchConversation(id)->title, QStringLiteral("Generated Title"));
    EXPECT_EQ(contents(storedMessages(id)), (QStringList{"user:Q0", "assistant:A0", "user:Q1", "assistant:A1"}));
    EXPECT_EQ(session->errorMessage(), std::nullopt);
}

// An older conversation has context blocks on its question but no system prompt of its own. The
// next turn builds one from the caller's prompt, a fixed lead and the blocks, and stores it with
// the conversation, so later turns find a prompt and need not infer it again.
TEST_F(ChatTest, ALoadedOlderConversationInfersItsContextPromptOnce)
{
    Conversation older(QStringLiteral("Older"));
    ChatMessage question(MessageRole::user, QStringLiteral("Explain"));
    // Of each block only the first and last values reach the prompt: "Selected Text" and "abc"
    // become "Selected Text:", a line break and "abc". The placeholder in the middle is not sent.
    question.setContextBlocks(QList<ContextBlock>{{"Selected Text", "{{selectedText}}", "abc"},
                                                  {"Clipboard", "{{clipboardContent}}", "xyz"}});
    ChatMessage answer(MessageRole::assistant, QStringLiteral("Sure"));
    // Five milliseconds are enough to keep the answer behind its question when the messages are
    // loaded by time.
    answer.createdAt = question.createdAt.addMSecs(5);
    ASSERT_TRUE(store->saveChat(older, {question, answer}));

    auto session = makeSession(older);
    EXPECT_FALSE(session->conversationSystemPrompt());
    Turn options;
    options.systemPrompt = QStringLiteral("Builder");
    EXPECT_EQ(turn(*session, QStringLiteral("More?"), options), 1);
    const QString expected = QStringLiteral("Builder\n\n") + RequestAssembly::legacyContextLead
                             + QStringLiteral("\n\nSelected Text:\nabc\n\nClipboard:\nxyz");
    EXPECT_EQ(model.requests().first().systemPrompt, expected);
    EXPECT_EQ(conversations().first().systemPrompt, expected);
}

// A chat fixes its prompt only once it has one. The first turn leaves it unset, so the prompt
// given with the second is used, whereas a chat that already had a prompt would ignore it.
TEST_F(ChatTest, AChatWithoutAPromptComposesItAgainNextTurn)
{
    auto session = makeSession();
    Turn blank;
    blank.systemPrompt = QStringLiteral(" \n ");
    EXPECT_EQ(turn(*session, QStringLiteral("One")), 1);
    EXPECT_FALSE(model.requests().at(0).systemPrompt);
    Turn later;
    later.systemPrompt = QStringLiteral("Now there is one");
    EXPECT_EQ(turn(*session, QStringLiteral("Two"), later), 1);
    EXPECT_EQ(model.requests().at(1).systemPrompt, QStringLiteral("Now there is one"));
}

// --- Titles --------------------------------------------------------------------

TEST_F(ChatTest, TheTitleRequestGoesToTheProviderThatAnswered)
{
    const QUuid chosen = QUuid::createUuid();
    // Both ids are random and belong to no stored provider. The test follows only which id reaches
    // which request.
    const QUuid commands = QUuid::createUuid();
    struct Case {
        const char* name;
        std::optional<QUuid> explicitProvider;
        std::optional<QUuid> commandProvider;
        std::optional<QUuid> titleProvider;
    } cases[] = {
        {"the active provider", std::nullopt, std::nullopt, std::nullopt},
        {"a chosen provider", chosen, std::nullopt, chosen},
        {"the command's provider", std::nullopt, commands, commands},
        {"a chosen provider over the command's", chosen, commands, chosen},
    };
    // The scripted model and title generator collect requests across all sessions of this test, so
    // each case looks at its own position: the third case reads request 2 and expects three title
    // requests.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = makeSession();
        Turn options;
        options.providerConfigID = c.explicitProvider;
        options.titleSeed = QStringLiteral("Question");
        if (c.commandProvider) {
            Command command(QStringLiteral("C"), QStringLiteral("p"), OutputMode::showInChat);
            command.providerConfigID = c.commandProvider;
            options.command = command;
        }
        titles.enqueue(QStringLiteral("Title"));
        EXPECT_EQ(turn(*session, QStringLiteral("Question"), options), 1);
        // The chat request carries only the provider chosen explicitly, and a command's provider
        // travels inside the command. The title request has no command, so it must be given the
        // resolved choice: explicit first, then the command's, otherwise none, which leaves it to
        // the active provider.
        EXPECT_EQ(model.requests().at(index).providerConfigID, c.explicitProvider);
        clock.advance(2s);
        ASSERT_EQ(titles.requests().size(), index + 1);
        EXPECT_EQ(titles.requests().at(index).providerConfigID, c.titleProvider);
        ++index;
    }
}

// The title would be due at 2 s. The reset comes at 1 s, and the clock then runs on to 6 s, well
// past the due time. The stored conversation itself survives the reset and keeps its provisional
// title.
TEST_F(ChatTest, ResettingWithinTwoSecondsPreventsTheTitleRequest)
{
    auto session = makeSession();
    Turn options;
    options.titleSeed = QStringLiteral("Q");
    titles.enqueue(QStringLiteral("Never"));
    EXPECT_EQ(turn(*session, QStringLiteral("Q"), options), 1);
    clock.advance(1s);
    session->reset();
    clock.advance(5s);
    EXPECT_TRUE(titles.requests().isEmpty());
    EXPECT_EQ(conversations().first().title, QStringLiteral("Q"));
}

TEST_F(ChatTest, AGeneratedTitleIsCleanedOrLeftOut)
{
    // The cases fix the order of cleaning: outer white space goes first, then the quotes, and
    // there is no second trim, so "\" Spaced \"" keeps its inner spaces. A title of 70 characters
    // is cut to 60. If nothing is left, or no answer came, the stored title stays as it was.
    struct Case {
        const char* name;
        std::optional<QString> answer;
        QString title;
    } cases[] = {
        {"quotes and white space around", QStringLiteral("  \"Printing Press History\" \n"), QStringLiteral("Printing Press History")},
        {"spaces inside the quotes stay", QStringLiteral("\" Spaced \""), QStringLiteral(" Spaced ")},
        {"single quotes", QStringLiteral("'Quoted'"), QStringLiteral("Quoted")},
        {"cut to 60 characters", QString(70, QLatin1Char('x')), QString(60, QLatin1Char('x'))},
        {"only white space leaves the provisional title", QStringLiteral(" \n\t "), QStringLiteral("Provisional")},
        {"only quotes leave it", QStringLiteral("\"''\""), QStringLiteral("Provisional")},
        {"a failed generation leaves it", std::nullopt, QStringLiteral("Provisional")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation(QStringLiteral("Provisional"));
        ASSERT_TRUE(store->save(conversation));
        titles.enqueue(c.answer);
        // Called directly, without a session or the two second wait. waitFor runs an event loop
        // until the task is done, so the store can be checked on the next line.
        QCoro::waitFor(SharedChatSession::generateTitle(conversation.id, QStringLiteral("request"), store.get(),
                                                        std::nullopt, titles.generator()));
        EXPECT_EQ(store->fetchConversation(conversation.id)->title, c.title);
    }

    // Only the first 300 characters of the request go into the prompt.
    titles.enqueue(QStringLiteral("T"));
    // This conversation is not saved, so to the store it looks like one that was deleted while its
    // title was being made.
    Conversation deleted(QStringLiteral("Gone"));
    QCoro::waitFor(SharedChatSession::generateTitle(deleted.id, QString(400, QLatin1Char('r')), store.get(), std::nullopt,
                                                    titles.generator()));
    // The request of 400 characters was cut to 300. The prompt text in front of it is not counted
    // in that limit.
    EXPECT_EQ(titles.requests().last().prompt, SharedChatSession::titlePrompt + QString(300, QLatin1Char('r')));
    EXPECT_FALSE(store->fetchConversation(deleted.id)) << "a deleted conversation is not brought back";
}

namespace {

// How many of this process's timers run on CLOCK_BOOTTIME (7), the clock
// that keeps counting while the computer sleeps.
int bootClockTimers()
{
    // Linux lists every open descriptor of the process in this directory, and the entry of a timer
    // descriptor names its clock. Counting those entries reveals which clock a timer uses without
    // having to suspend the machine.
    int count = 0;
    const QDir fdinfo(QStringLiteral("/proc/self/fdinfo"));
    for (const QString& name : fdinfo.entryList(QDir::Files)) {
        QFile file(fdinfo.filePath(name));
        // The line break in the search text keeps a longer clock number that starts with 7 from
        // matching. A descriptor that was closed after the listing fails to open and is simply not
        // counted.
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("clockid: 7\n"))
            ++count;
    }
    return count;
}

// The delay is taken by value, so the coroutine keeps its own copy while it is suspended. The flag
// is only pointed to and has to outlive the wait.
QCoro::Task<> waitThenMark(ChatDelay delay, bool* done)
{
    auto waiting = delay(200ms);
    co_await waiting;
    *done = true;
}

} // namespace

// Uses the real delay instead of the scripted clock. The count must rise by exactly one while the
// wait runs and fall back afterwards, which also shows that the timer is released.
TEST(ChatDelay, TheTitleWaitKeepsCountingWhileTheComputerSleeps)
{
    // Measured first, so timers on that clock that exist already for other reasons do not disturb
    // the result.
    const int before = bootClockTimers();
    bool done = false;
    // A QCoro task runs at once up to its first suspension, so the timer already exists when the
    // next line counts. The task is kept in a variable for as long as the wait lasts.
    QCoro::Task<> task = waitThenMark(defaultChatDelay(), &done);
    EXPECT_EQ(bootClockTimers(), before + 1) << "the wait runs on a clock that stops during suspend";
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(bootClockTimers(), before);
}

// --- State ---------------------------------------------------------------------

TEST_F(ChatTest, ANewSessionIsEmptyAndOneWithAConversationHoldsItOldestFirst)
{
    auto empty = makeSession();
    EXPECT_TRUE(empty->messages().isEmpty());
    EXPECT_FALSE(empty->hasContent());
    EXPECT_FALSE(empty->isStreaming());
    EXPECT_FALSE(empty->activeConversation());
    EXPECT_FALSE(empty->errorMessage());

    Conversation conversation(QStringLiteral("Three"));
    conversation.systemPrompt = QStringLiteral("P");
    conversation.toolsEnabled = true;
    conversation.enabledToolNames = QStringLiteral("a,b");
    ChatMessage m1(MessageRole::user, QStringLiteral("1"));
    ChatMessage m2(MessageRole::assistant, QStringLiteral("2"));
    ChatMessage m3(MessageRole::user, QStringLiteral("3"));
    m2.createdAt = m1.createdAt.addSecs(1);
    m3.createdAt = m1.createdAt.addSecs(2);
    // Saved in the order 3, 1, 2 with times one second apart, so only sorting by time can give the
    // 1, 2, 3 expected below.
    ASSERT_TRUE(store->saveChat(conversation, {m3, m1, m2}));

    auto session = makeSession(conversation);
    EXPECT_EQ(contents(session->messages()), (QStringList{"user:1", "assistant:2", "user:3"}));
    EXPECT_EQ(session->conversationSystemPrompt(), QStringLiteral("P"));
    EXPECT_EQ(session->conversationToolsEnabled(), true);
    EXPECT_EQ(session->conversationEnabledToolNames(), QStringLiteral("a,b"));
    EXPECT_TRUE(session->hasContent());
    EXPECT_TRUE(session->inputText().isEmpty());
}

// Bindings redraw on these signals, so each setter must compare before it notifies. The counters
// are attached to a fresh session and therefore start from zero.
TEST_F(ChatTest, SettersNotifyOnlyOnChange)
{
    auto session = makeSession();
    SignalCount input(session.get(), &SharedChatSession::inputTextChanged);
    SignalCount error(session.get(), &SharedChatSession::errorMessageChanged);
    SignalCount content(session.get(), &SharedChatSession::hasContentChanged);
    SignalCount segments(session.get(), &SharedChatSession::streamingSegmentsChanged);
    SignalCount messages(session.get(), &SharedChatSession::messagesChanged);

    session->setInputText(QStringLiteral("caf\u00e9"));
    session->setInputText(QStringLiteral("caf\u00e9"));
    // An accented letter can be one character or a base letter followed by a combining accent. The
    // two differ as raw strings but are the same text, so three calls give one signal.
    session->setInputText(QStringLiteral("cafe\u0301")); // the same text, decomposed
    EXPECT_EQ(input.count(), 1);

    session->setErrorMessage(QString());
    // Going from no error to an empty one is a change, because a missing message and an empty
    // message are different states. Setting the empty one again is not.
    EXPECT_EQ(error.count(), 1);
    EXPECT_TRUE(session->hasContent()) << "an empty error line still counts";
    session->setErrorMessage(QString());
    EXPECT_EQ(error.count(), 1);
    EXPECT_EQ(content.count(), 1);

    // Stopping an idle chat changes nothing.
    session->cancelStreaming();
    // With no turn running there is no partial answer to keep, so the stop must neither add a
    // message nor announce a clearing of segments that were empty already.
    EXPECT_EQ(segments.count(), 0);
    EXPECT_EQ(messages.count(), 0);

    const ChatMessage m(MessageRole::user, QStringLiteral("x"));
    session->setMessages({m});
    session->setMessages({m});
    // The second list holds the same message, so it counts as equal and causes no signal.
    EXPECT_EQ(messages.count(), 1);
}
