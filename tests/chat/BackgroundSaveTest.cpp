// Turns too large for the interface thread are made into their message and
// saved by workers: the chat goes on while the worker writes, saves keep
// their order, a chat left meanwhile is not touched, closing the store
// finishes the write, and another chat's saves queue behind it rather than
// wait on the interface thread.
#include "ChatTestSupport.h"
#include "support/HeldWorkerWrite.h"

#include <sqlite3.h>

#include <thread>

using namespace chattest;
using namespace std::chrono_literals;

namespace {

QStringList contents(const QList<ChatMessage>& messages)
{
    QStringList out;
    for (const ChatMessage& m : messages)
        out.append(rawValue(m.role) + QLatin1Char(':') + m.content.left(40));
    return out;
}

QList<QUuid> idsOf(const QList<ChatMessage>& messages)
{
    QList<QUuid> out;
    for (const ChatMessage& m : messages)
        out << m.id;
    return out;
}

// A table as a model writes one when asked for data: well past the size
// saved in the background.
QString largeAnswer(int rows = 6000)
{
    QString text = QStringLiteral("| # | Name | Value |\n|---|---|---|\n");
    for (int i = 0; i < rows; ++i)
        text += QStringLiteral("| %1 | sample %1 | %2 |\n").arg(i).arg(i * 37 % 1000);
    return text;
}

// Holds the store file's write lock from a connection of its own, as a slow
// disk would: a save that waits for it can only let the chat go on if it
// waits off the interface thread.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const QString& path)
    {
        EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldWriteLock() { release(); }
    void release()
    {
        if (!m_db)
            return;
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace

TEST_F(ChatTest, ALargeAnswerIsSavedByTheWorkerWhileTheChatGoesOn)
{
    const QString answer = largeAnswer();
    ASSERT_GE(answer.size(), SharedChatSession::backgroundSaveSize);
    model.enqueue(Script{{text(answer.left(1000)), text(answer.mid(1000)), finish()}});
    titles.enqueue(QStringLiteral("Sample Table"));
    auto session = makeSession();
    SignalCount messagesChanged(store.get(), &ModelStore::messagesChanged);
    SignalCount conversationsChanged(store.get(), &ModelStore::conversationsChanged);

    HeldWriteLock lock(storePath());
    int completions = 0;
    Turn options;
    options.titleSeed = QStringLiteral("A table please");
    start(*session, QStringLiteral("A table please"), options, &completions);
    ASSERT_TRUE(spinUntil([&] { return session->messages().size() == 2; }));
    spinFor(200);
    // The answer shows and the chat is idle while the file is busy.
    EXPECT_FALSE(session->isStreaming());
    EXPECT_TRUE(session->streamingSegments().isEmpty());
    EXPECT_EQ(session->messages().last().content, answer);
    EXPECT_EQ(completions, 0) << "the turn ends when its answer is stored";
    EXPECT_FALSE(session->activeConversation());
    EXPECT_TRUE(conversations().isEmpty());

    lock.release();
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    spinFor(20);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session->errorMessage(), std::nullopt);
    ASSERT_EQ(conversations().size(), 1);
    const Conversation saved = conversations().first();
    EXPECT_EQ(saved.title, QStringLiteral("A table please"));
    ASSERT_TRUE(session->activeConversation());
    EXPECT_EQ(session->activeConversation()->id, saved.id);
    const QList<ChatMessage> stored = storedMessages(saved.id);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_TRUE(stored.last().content == answer) << "stored exactly";
    EXPECT_EQ(stored.last().segmentsData, session->messages().last().segmentsData);
    EXPECT_EQ(idsOf(stored), idsOf(session->messages()));
    for (const ChatMessage& m : session->messages())
        EXPECT_EQ(m.conversationId, saved.id);
    // Views of the store hear of the worker's write on their own thread.
    EXPECT_GE(messagesChanged.count(), 1);
    EXPECT_GE(conversationsChanged.count(), 1);

    // The new conversation is titled as any other.
    clock.advance(2000ms);
    ASSERT_EQ(titles.requests().size(), 1);
    EXPECT_EQ(conversations().first().title, QStringLiteral("Sample Table"));
}

TEST_F(ChatTest, AnAnswerOfMegabytesBecomesOneMessageWithEveryPartWhetherStoppedOrNot)
{
    // Text, a tool call and more text, together past the size a worker
    // makes into the message.
    const QString head = largeAnswer(40000);
    const QString tail = QStringLiteral("That is every row.");
    ASSERT_GE(head.size(), SharedChatSession::backgroundMessageSize);
    const QList<llm::StreamPart> parts{text(head.left(5000)), text(head.mid(5000)),
                                       toolCall(QStringLiteral("c1"), QStringLiteral("count_rows"), QJsonObject{}),
                                       toolResult(QStringLiteral("c1"), QStringLiteral("count_rows"), 40000),
                                       text(tail), finish()};
    for (const bool stopAtTheEnd : {false, true}) {
        SCOPED_TRACE(stopAtTheEnd ? "stopped as the stream ends" : "ended");
        model.enqueue(Script{parts, std::nullopt, /*stall*/ true});
        auto session = makeSession();
        int completions = 0;
        start(*session, QStringLiteral("All the rows"), {}, &completions);
        ASSERT_TRUE(spinUntil([&] { return model.turns() == 1 && model.feed(0)->partsRead == parts.size(); }));
        model.feed(0)->end();
        if (stopAtTheEnd) {
            // Stop is pressed while the worker may still be making the
            // message: the answer becomes a message once, not twice.
            QCoreApplication::processEvents();
            session->cancelStreaming();
        }
        ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
        spinFor(50);
        EXPECT_EQ(completions, 1);
        ASSERT_EQ(session->messages().size(), 2);
        const ChatMessage answer = session->messages().last();
        EXPECT_EQ(answer.role, MessageRole::assistant);
        EXPECT_TRUE(answer.content == head + QLatin1Char('\n') + tail) << "the text runs joined";
        ASSERT_TRUE(answer.segments());
        QList<MessageSegment::Kind> kinds;
        for (const MessageSegment& segment : *answer.segments())
            kinds << segment.kind();
        EXPECT_EQ(kinds, (QList<MessageSegment::Kind>{MessageSegment::Kind::text, MessageSegment::Kind::toolCalls,
                                                      MessageSegment::Kind::text}));
        ASSERT_TRUE(answer.toolCalls());
        ASSERT_EQ(answer.toolCalls()->size(), 1);
        EXPECT_EQ(answer.toolCalls()->first().result, QStringLiteral("40000"));
        EXPECT_TRUE(session->streamingSegments().isEmpty());
        EXPECT_FALSE(session->isStreaming());
        model = ScriptedModel();
    }
}

TEST_F(ChatTest, AViewThatKeepsALongLiveAnswerSeesItGrowInOrderAndTheMessageHoldsEveryDelta)
{
    // The view keeps the live text it was shown, as the bar's does; the
    // answer's long run then grows by workers. Deltas come before, while and
    // after a worker grows it, then a tool call ends the run and more text
    // follows: the view only ever sees the text so far, and the message
    // holds every delta once, in order.
    const QString head = largeAnswer(40000);
    ASSERT_GE(head.size(), StreamingAnswer::heldRunCharacters);
    model.enqueue(Script{{text(head)}, std::nullopt, /*stall*/ true});
    auto session = makeSession();
    QList<MessageSegment> view;
    bool inOrder = true;
    QString expected = head;
    QObject::connect(session.get(), &SharedChatSession::streamingSegmentsChanged, [&] {
        view = session->streamingSegments();
        if (!view.isEmpty() && view.first().kind() == MessageSegment::Kind::text)
            inOrder = inOrder && expected.startsWith(view.first().text());
    });
    int completions = 0;
    start(*session, QStringLiteral("All the rows"), {}, &completions);
    ASSERT_TRUE(spinUntil([&] { return model.turns() == 1 && model.feed(0)->partsRead == 1; }));
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 50; ++i) {
            const QString delta = QStringLiteral("<%1.%2>").arg(batch).arg(i);
            expected += delta;
            model.feed(0)->push(text(delta));
        }
        spinFor(5);
    }
    model.feed(0)->push(toolCall(QStringLiteral("c1"), QStringLiteral("count_rows"), QJsonObject{}));
    model.feed(0)->push(toolResult(QStringLiteral("c1"), QStringLiteral("count_rows"), 40000));
    model.feed(0)->push(text(QStringLiteral("Done.")));
    model.feed(0)->push(finish());
    model.feed(0)->end();
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    EXPECT_TRUE(inOrder);
    ASSERT_EQ(session->messages().size(), 2);
    const ChatMessage answer = session->messages().last();
    EXPECT_EQ(answer.content.size(), expected.size() + 6);
    EXPECT_TRUE(answer.content == expected + QStringLiteral("\nDone.")) << "every delta once, in order";
}

TEST_F(ChatTest, TurnsEndedDuringASaveAreSavedAfterItInTheirOrder)
{
    const QString answer = largeAnswer();
    model.enqueue(Script{{text(answer), finish()}});
    model.enqueue(Script{{text(QStringLiteral("A1")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("A2")), finish()}});
    auto session = makeSession();

    HeldWriteLock lock(storePath());
    QStringList ended;
    int first = 0;
    int second = 0;
    Turn options;
    options.titleSeed = QStringLiteral("Q0");
    start(*session, QStringLiteral("Q0"), options, &first);
    ASSERT_TRUE(spinUntil([&] { return session->messages().size() == 2 && !session->isStreaming(); }));
    // The next question, asked while the first answer is written, is
    // answered at once; its save waits for the first (which creates the
    // conversation it belongs to).
    start(*session, QStringLiteral("Q1"), {}, &second);
    ASSERT_TRUE(spinUntil([&] { return session->messages().size() == 4 && !session->isStreaming(); }));
    spinFor(50);
    EXPECT_EQ(first + second, 0);

    lock.release();
    ASSERT_TRUE(spinUntil([&] { return first == 1 && second == 1; }));
    spinFor(20);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    ASSERT_EQ(conversations().size(), 1) << "one conversation, not one per save";
    const QUuid id = conversations().first().id;
    EXPECT_EQ(contents(storedMessages(id)),
              (QStringList{"user:Q0", "assistant:" + answer.left(40), "user:Q1", "assistant:A1"}));
    EXPECT_EQ(idsOf(storedMessages(id)), idsOf(session->messages()));
    EXPECT_EQ(storedMessages(id).at(1).content, answer);

    // The chat goes on from there, storing each message once.
    EXPECT_EQ(turn(*session, QStringLiteral("Q2")), 1);
    EXPECT_EQ(contents(storedMessages(id)).mid(4), (QStringList{"user:Q2", "assistant:A2"}));
    EXPECT_EQ(idsOf(storedMessages(id)), idsOf(session->messages()));
}

TEST_F(ChatTest, AChatLeftDuringItsSaveIsStoredButNotTouchedOrTitled)
{
    const QString answer = largeAnswer();
    model.enqueue(Script{{text(answer), finish()}});
    titles.enqueue(QStringLiteral("Never asked"));
    auto session = makeSession();

    HeldWriteLock lock(storePath());
    int completions = 0;
    Turn options;
    options.titleSeed = QStringLiteral("Q0");
    start(*session, QStringLiteral("Q0"), options, &completions);
    ASSERT_TRUE(spinUntil([&] { return session->messages().size() == 2 && !session->isStreaming(); }));
    session->reset();
    lock.release();
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }));
    spinFor(20);

    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(session->messages().isEmpty()) << "the new chat stays empty";
    EXPECT_FALSE(session->activeConversation());
    EXPECT_EQ(session->errorMessage(), std::nullopt);
    ASSERT_EQ(conversations().size(), 1) << "what was answered is kept in the history";
    EXPECT_EQ(storedMessages(conversations().first().id).last().content, answer);
    clock.advance(2000ms);
    EXPECT_TRUE(titles.requests().isEmpty());
}

TEST_F(ChatTest, AFailedSaveInTheBackgroundIsReportedAndTheNextSaveStoresEverything)
{
    breakMessageInserts();
    const QString answer = largeAnswer();
    model.enqueue(Script{{text(answer), finish()}});
    model.enqueue(Script{{text(QStringLiteral("A1")), finish()}});
    auto session = makeSession();
    LogCapture log;
    EXPECT_EQ(turn(*session, QStringLiteral("Q0")), 1);

    EXPECT_EQ(session->errorMessage(), SharedChatSession::saveFailedText);
    EXPECT_FALSE(session->activeConversation());
    EXPECT_TRUE(conversations().isEmpty());
    ASSERT_TRUE(appState->modelStoreFailureMessage());
    EXPECT_TRUE(appState->modelStoreFailureMessage()->contains(QStringLiteral("Path: ") + storePath()));
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Failed to create conversation: ")).size(), 1);

    repairMessageInserts();
    EXPECT_EQ(turn(*session, QStringLiteral("Q1")), 1);
    ASSERT_EQ(conversations().size(), 1);
    const QList<ChatMessage> stored = storedMessages(conversations().first().id);
    EXPECT_EQ(contents(stored), (QStringList{"user:Q0", "assistant:" + answer.left(40), "user:Q1", "assistant:A1"}));
    EXPECT_EQ(stored.at(1).content, answer);
}

TEST_F(ChatTest, ClosingTheStoreFinishesTheSaveUnderWay)
{
    const QString answer = largeAnswer(20000);
    model.enqueue(Script{{text(answer), finish()}});
    auto session = makeSession();

    auto lock = std::make_unique<HeldWriteLock>(storePath());
    int completions = 0;
    start(*session, QStringLiteral("Q0"), {}, &completions);
    ASSERT_TRUE(spinUntil([&] { return session->messages().size() == 2 && !session->isStreaming(); }));
    // Kelm quits while the worker waits for the file: the store waits for
    // the write before it closes.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        lock->release();
    });
    session.reset();
    appState->setModelContainer(nullptr);
    store.reset();
    releaser.join();

    store = ModelStore::open(storePath());
    ASSERT_TRUE(store);
    ASSERT_EQ(conversations().size(), 1);
    const QList<ChatMessage> stored = storedMessages(conversations().first().id);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_TRUE(stored.last().content == answer);
}

TEST_F(ChatTest, SavesOfAnotherChatWaitBehindALargeWriteOnTheWorkerNotOnTheInterfaceThread)
{
    // The bar saves a large answer while a chat window answers a short
    // question: the window's save and then its title queue behind the
    // worker's write, and the chats go on meanwhile.
    const QString answer = largeAnswer();
    model.enqueue(Script{{text(answer), finish()}});
    model.enqueue(Script{{text(QStringLiteral("Short")), finish()}});
    titles.enqueue(QStringLiteral("Short title"));
    auto large = makeSession();
    auto small = makeSession();

    auto hold = std::make_unique<HeldWorkerWrite>(*store);
    int largeDone = 0;
    int smallDone = 0;
    start(*large, QStringLiteral("All of it"), {}, &largeDone);
    ASSERT_TRUE(spinUntil([&] { return large->messages().size() == 2 && !large->isStreaming(); }));
    Turn options;
    options.titleSeed = QStringLiteral("Briefly");
    start(*small, QStringLiteral("Briefly"), options, &smallDone);
    ASSERT_TRUE(spinUntil([&] { return small->messages().size() == 2 && !small->isStreaming(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(hold->gaveUp()) << "the interface thread waited for the worker's write";
    EXPECT_EQ(largeDone + smallDone, 0) << "each turn ends when its answer is stored";
    EXPECT_TRUE(conversations().isEmpty());

    hold->release();
    ASSERT_TRUE(spinUntil([&] { return largeDone == 1 && smallDone == 1; }));
    ASSERT_EQ(conversations().size(), 2);
    ASSERT_TRUE(large->activeConversation() && small->activeConversation());
    EXPECT_EQ(storedMessages(large->activeConversation()->id).last().content, answer);
    EXPECT_EQ(contents(storedMessages(small->activeConversation()->id)),
              (QStringList{"user:Briefly", "assistant:Short"}));
    EXPECT_EQ(idsOf(storedMessages(small->activeConversation()->id)), idsOf(small->messages()));
    EXPECT_EQ(small->errorMessage(), std::nullopt);

    // The title comes while the worker writes again: it is stored after.
    hold = std::make_unique<HeldWorkerWrite>(*store);
    clock.advance(2000ms);
    ASSERT_TRUE(spinUntil([&] { return titles.requests().size() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(hold->gaveUp()) << "the interface thread waited for the worker's write";
    const QUuid smallId = small->activeConversation()->id;
    auto titleOf = [&] { return store->fetchConversation(smallId).value_or(Conversation()).title; };
    EXPECT_EQ(titleOf(), QStringLiteral("Briefly"));
    hold->release();
    EXPECT_TRUE(spinUntil([&] { return titleOf() == QStringLiteral("Short title"); }));
}
