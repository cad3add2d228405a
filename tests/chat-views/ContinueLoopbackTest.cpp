// The history window against the loopback LLM server, through the real
// executor: continuing a stored conversation streams the answer into it and
// saves it there; closing the window while an answer streams loses nothing.
// The provider's key lives in the test session's Secret Service.
#include "chat/ChatTestSupport.h"

#include "App/SceneWindows.h"

#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "FakeLlmServer.h"
#include "LoopbackProvider.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "Features/AppServices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickWindow>

using namespace chattest;

namespace {

const QString kApiKey = QStringLiteral("sk-history-loopback-51");

class ContinueLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        ASSERT_NO_FATAL_FAILURE(loopbackprovider::setUp(dataHome, server, kApiKey, store, account));
        appState = std::make_unique<AppState>(AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
    }

    void TearDown() override
    {
        // The windows go before the key, as they did at the end of a test.
        scenes.reset();
        loopbackprovider::removeKey(account);
    }

    // Opens the chat history window through the scene windows, as the tray
    // does, and waits for its chat. Call with ASSERT_NO_FATAL_FAILURE.
    void openHistoryWindow(ChatWindowViewModel*& chat)
    {
        scenes = std::make_unique<SceneWindows>(*appState, [] { return true; });
        historyWindow = scenes->open(SceneWindows::chatHistoryIdentifier);
        ASSERT_TRUE(historyWindow);
        auto* history = historyWindow->findChild<ChatHistoryViewModel*>();
        ASSERT_TRUE(history);
        ASSERT_TRUE(spinUntil([&] { return history->chat() != nullptr; }));
        chat = history->chat();
    }

    // Closes that window and waits until it is deleted. Call with
    // ASSERT_NO_FATAL_FAILURE.
    void closeHistoryWindow()
    {
        historyWindow->close();
        ASSERT_TRUE(spinUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return historyWindow.isNull();
        }, 5000)) << "the window was not closed";
    }

    QTemporaryDir dataHome;
    FakeLlmServer server;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    QString account;
    std::unique_ptr<SceneWindows> scenes;
    QPointer<QQuickWindow> historyWindow;
};

} // namespace

TEST_F(ContinueLoopback, NewAnswerStreamsIntoTheStoredConversation)
{
    Conversation stored(QStringLiteral("Packing for Lyon"));
    stored.systemPrompt = QStringLiteral("You are a travel helper.");
    ChatMessage q(MessageRole::user, QStringLiteral("What should I pack?"));
    q.createdAt = QDateTime::currentDateTimeUtc().addSecs(-120);
    ChatMessage a(MessageRole::assistant, QStringLiteral("A rain jacket."));
    a.createdAt = q.createdAt.addSecs(5);
    ASSERT_TRUE(store->saveChat(stored, {q, a}));

    ChatHistoryViewModel history(appState.get());
    history.appear();
    ASSERT_EQ(history.count(), 1);
    history.select(RecordIdentity::uuidText(stored.id));
    auto* chat = history.chat();
    ASSERT_EQ(chat->session()->messages().size(), 2);

    server.enqueue(ScriptedResponse::sse(FakeLlmScripts::splitEvents(
        FakeLlmScripts::openAiTextStream({QStringLiteral("Also "), QStringLiteral("an umbrella"), QStringLiteral(".")})), 30));
    int segmentUpdates = 0;
    QObject::connect(chat->session(), &SharedChatSession::streamingSegmentsChanged, [&] { ++segmentUpdates; });
    chat->setInputText(QStringLiteral("Anything else?"));
    chat->sendMessage();
    ASSERT_TRUE(spinUntil([&] { return chat->session()->isStreaming(); }, 5000));
    ASSERT_TRUE(spinUntil([&] { return !chat->session()->isStreaming(); }, 20000));
    EXPECT_EQ(chat->session()->errorMessage(), std::nullopt);
    EXPECT_GE(segmentUpdates, 2); // streamed in pieces, not in one go

    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests().first();
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + kApiKey.toUtf8());
    const QJsonArray sent = request.json.value(QStringLiteral("messages")).toArray();
    ASSERT_FALSE(sent.isEmpty());
    // The conversation's own system prompt and its history went along.
    EXPECT_TRUE(QJsonDocument(sent).toJson().contains("You are a travel helper."));
    EXPECT_TRUE(QJsonDocument(sent).toJson().contains("A rain jacket."));

    const auto messages = store->fetchMessages(stored.id);
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages.at(2).content, QStringLiteral("Anything else?"));
    EXPECT_EQ(messages.at(3).content, QStringLiteral("Also an umbrella."));
    // Continuing does not retitle it; the list still has one conversation.
    EXPECT_EQ(store->fetchConversation(stored.id)->title, QStringLiteral("Packing for Lyon"));
    EXPECT_EQ(history.count(), 1);
    history.setSearchText(QStringLiteral("UMBRELLA"));
    EXPECT_EQ(history.count(), 1);
}

// The window closes while the answer streams: the question and the whole
// answer are stored, and the new conversation gets its title.
TEST_F(ContinueLoopback, ClosingTheWindowMidAnswerStoresTheQuestionAndTheAnswer)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X server";
    ChatWindowViewModel* chat = nullptr;
    ASSERT_NO_FATAL_FAILURE(openHistoryWindow(chat));

    // The rest of the answer comes well after its first words.
    ScriptedResponse answer = ScriptedResponse::sse(FakeLlmScripts::splitEvents(FakeLlmScripts::openAiTextStream(
        {QStringLiteral("Before the close, "), QStringLiteral("and after it.")})));
    for (qsizetype i = 2; i < answer.chunks.size(); ++i)
        answer.chunks[i].delayMs = 700;
    server.enqueue(answer);
    server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("Closed Window Chat")}));
    chat->setInputText(QStringLiteral("Will this survive the window?"));
    chat->sendMessage();
    ASSERT_TRUE(spinUntil([&] { return !chat->session()->streamingSegments().isEmpty(); }, 10000));

    ASSERT_NO_FATAL_FAILURE(closeHistoryWindow());
    ASSERT_TRUE(spinUntil([&] { return store->fetchConversations().size() == 1; }, 20000)) << "nothing was stored";
    const Conversation stored = store->fetchConversations().first();
    const auto messages = store->fetchMessages(stored.id);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.at(0).content, QStringLiteral("Will this survive the window?"));
    EXPECT_EQ(messages.at(1).content, QStringLiteral("Before the close, and after it."));
    EXPECT_FALSE(server.clientClosed(0)) << "the answer's request was aborted";
    EXPECT_TRUE(spinUntil([&] { return store->fetchConversation(stored.id)->title == QStringLiteral("Closed Window Chat"); },
                          10000));
}

// The window closes while the answer streams, and then the server cuts the
// stream: the question, what came of the answer and the error are stored.
TEST_F(ContinueLoopback, ClosingTheWindowBeforeTheStreamIsCutStoresTheQuestionWhatCameAndTheError)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X server";
    ChatWindowViewModel* chat = nullptr;
    ASSERT_NO_FATAL_FAILURE(openHistoryWindow(chat));

    // One delta, then the connection closes without the answer's end.
    const QJsonObject delta{
        {QStringLiteral("id"), QStringLiteral("chatcmpl-cut")},
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), QStringLiteral("Before the cut, ")}}}}}}};
    ScriptedResponse answer = ScriptedResponse::sse({FakeLlmScripts::data(delta)});
    answer.chunks.append(ScriptedChunk{QByteArray(), 1500});
    server.enqueue(answer);
    chat->setInputText(QStringLiteral("Will the question survive?"));
    chat->sendMessage();
    ASSERT_TRUE(spinUntil([&] { return !chat->session()->streamingSegments().isEmpty(); }, 10000));

    ASSERT_NO_FATAL_FAILURE(closeHistoryWindow());
    ASSERT_TRUE(spinUntil([&] { return store->fetchConversations().size() == 1; }, 20000)) << "nothing was stored";
    const auto messages = store->fetchMessages(store->fetchConversations().first().id);
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages.at(0).role, MessageRole::user);
    EXPECT_EQ(messages.at(0).content, QStringLiteral("Will the question survive?"));
    EXPECT_EQ(messages.at(1).role, MessageRole::assistant);
    EXPECT_EQ(messages.at(1).content, QStringLiteral("Before the cut, "));
    EXPECT_EQ(messages.at(2).role, MessageRole::system);
    EXPECT_TRUE(messages.at(2).content.startsWith(SharedChatSession::failedTurnNote)) << messages.at(2).content.toStdString();
    EXPECT_GT(messages.at(2).content.size(), SharedChatSession::failedTurnNote.size()) << "the error is named";
}
