// Real turns through the command executor and the LLM client library against
// the scripted HTTP server on 127.0.0.1, with the provider's key in the test
// session's Secret Service and a real store.
#include "ChatTestSupport.h"

#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Tools/ToolSource.h"
#include "Features/AIProviders/ProviderFactory.h"
#include "Features/AppServices.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "FakeLlmServer.h"
#include "LoopbackProvider.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QScopeGuard>

using namespace chattest;
using namespace std::chrono_literals;

namespace {

const QString kApiKey = QStringLiteral("sk-chat-e2e-Secret-77");

// The tool coroutines write these through a raw pointer and the tests read them. The probe is a
// fixture member and GoogleTest builds a new fixture for each test, so the counts start at zero
// every time.
struct ToolProbe {
    int slowStarted = 0;
    bool slowSawCancel = false;
    int secondCalls = 0;
};

// Runs until its call is cancelled; nothing else ends it, so a test that starts this tool has to
// stop the turn. The context is taken by value because the coroutine suspends: the copy in its
// frame keeps the cancel token usable after the caller's lambda has returned.
QCoro::Task<llm::JsonValue> waitForCancel(ToolProbe* probe, llm::ToolCallContext context)
{
    ++probe->slowStarted;
    // Awaiting a signal only notices emissions that come after the wait begins. If the call was
    // cancelled before this point, waiting would hang, so that case goes straight on.
    if (!context.cancel.isCancelled()) {
        auto cancelled = qCoro(context.cancel.notifier(), &llm::CancelNotifier::cancelRequested);
        co_await cancelled;
    }
    // Reached only once the cancel was seen, either by the check or by the signal, so a true value
    // proves that Stop got as far as the running tool.
    probe->slowSawCancel = true;
    co_return llm::JsonValue(QStringLiteral("stopped"));
}

// Finishes without suspending. The co_return is what makes it a coroutine, and the count shows
// whether the tool was started at all.
QCoro::Task<llm::JsonValue> countCall(ToolProbe* probe)
{
    ++probe->secondCalls;
    co_return llm::JsonValue(QStringLiteral("second done"));
}

// Both tools take no parameters, which is why the scripted calls can pass a bare {} as their
// arguments.
const QJsonObject emptySchema{{"type", "object"}, {"properties", QJsonObject{}}};

// The test's own tools, offered in place of the built-in ones.
class ProbeTools : public ToolSource {
public:
    llm::ToolMap tools;
    // The policy is ignored: whatever SetUp put in the map is offered on every turn.
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>&) const override { return tools; }
};

class ChatEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp leaves SetUp at once and the test body does not run, but TearDown still
        // does.
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        // A fatal failure inside a helper only returns from that helper. The wrapper makes SetUp
        // stop too, before the store is used below.
        ASSERT_NO_FATAL_FAILURE(loopbackprovider::setUp(dataHome, server, kApiKey, store, account));

        ToolProbe* p = &probe;
        probeTools.tools.insert(QStringLiteral("slow_tool"),
                                llm::dynamicTool(QStringLiteral("Waits"), emptySchema,
                                                 [p](llm::JsonValue, llm::ToolCallContext context) {
                                                     return waitForCancel(p, std::move(context));
                                                 }));
        probeTools.tools.insert(QStringLiteral("second_tool"),
                                llm::dynamicTool(QStringLiteral("Counts"), emptySchema,
                                                 [p](llm::JsonValue, llm::ToolCallContext) { return countCall(p); }));
        AppState::Services services = AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf")));
        // Has to be set before the services are moved into the AppState. It is a plain pointer to
        // a fixture member, so the member must outlive the AppState.
        services.systemTools = &probeTools;
        appState = std::make_unique<AppState>(std::move(services));
        appState->setModelContainer(store.get());
    }

    void TearDown() override
    {
        loopbackprovider::removeKey(account);
    }

    // The real executor and title model; only the clock is the test's.
    std::unique_ptr<SharedChatSession> makeSession()
    {
        SharedChatSession::Dependencies deps;
        // The title's two-second wait runs on this clock, so no title request goes out until a
        // test advances it.
        deps.delay = clock.delay();
        return std::make_unique<SharedChatSession>(appState.get(), std::nullopt, std::move(deps));
    }

    // Sends one user message and spins the event loop until the turn has ended. The number of
    // completions is returned, not just success, so callers can check for exactly one: 0 means a
    // timeout, 2 a turn that ended twice.
    int runTurn(SharedChatSession& session, const QString& text, std::optional<QString> titleSeed = std::nullopt)
    {
        int completions = 0;
        session.appendMessage(ChatMessage(MessageRole::user, text));
        session.startStreaming(
            std::nullopt, std::nullopt, llm::CallSettings(), titleSeed,
            [](ModelStore&) { return BuiltSystemPrompt::of(QStringLiteral("Be brief.")); },
            [&completions] { ++completions; });
        EXPECT_TRUE(spinUntil([&] { return completions > 0; }, 20000)) << "the turn did not end";
        // Gives a wrongly repeated completion time to arrive and be counted.
        spinFor(20);
        return completions;
    }

    // Members are destroyed in reverse order, and the order here relies on that: the AppState goes
    // before the tools and the store it points to, and the store goes before the directory that
    // holds its data.
    QTemporaryDir dataHome;
    FakeLlmServer server;
    std::unique_ptr<ModelStore> store;
    ProbeTools probeTools;
    std::unique_ptr<AppState> appState;
    QString account;
    ToolProbe probe;
    ManualClock clock;
};

QStringList roles(const QJsonObject& body)
{
    QStringList out;
    for (const QJsonValue& m : body.value(QStringLiteral("messages")).toArray())
        out.append(m[QStringLiteral("role")].toString());
    return out;
}

TEST_F(ChatEndToEnd, ARealTurnIsStreamedSavedAndTitled)
{
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Hel"), QStringLiteral("lo!")}));
    auto session = makeSession();

    EXPECT_EQ(runTurn(*session, QStringLiteral("Say hello"), QStringLiteral("Say hello")), 1);
    EXPECT_EQ(session->errorMessage(), std::nullopt);

    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& chat = server.requests().first();
    EXPECT_EQ(chat.header("authorization"), QByteArray("Bearer ") + kApiKey.toUtf8());
    EXPECT_EQ(chat.json.value(QStringLiteral("model")).toString(), QStringLiteral("loopback-model"));
    EXPECT_EQ(roles(chat.json), (QStringList{"system", "user"}));
    EXPECT_EQ(chat.json[QStringLiteral("messages")][0][QStringLiteral("content")].toString(), QStringLiteral("Be brief."));

    const QList<Conversation> stored = store->fetchConversations();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().title, QStringLiteral("Say hello"));
    const QList<ChatMessage> messages = store->fetchMessages(stored.first().id);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.at(1).role, MessageRole::assistant);
    EXPECT_EQ(messages.at(1).content, QStringLiteral("Hello!"));

    // The title request goes to the same provider two seconds later.
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("\"Friendly "), QStringLiteral("Greeting\"")}));
    // The reply must be queued before this, since advancing the clock is what sends the title
    // request.
    clock.advance(2s);
    ASSERT_TRUE(server.waitForRequests(2, 10000));
    // The request's arrival does not mean the title is stored yet, hence the second wait. The two
    // deltas join to "Friendly Greeting" in quotation marks, and the stored title has lost them.
    ASSERT_TRUE(spinUntil([&] { return store->fetchConversations().first().title == QStringLiteral("Friendly Greeting"); },
                          10000));
    const QJsonObject title = server.requests().at(1).json;
    EXPECT_EQ(roles(title), QStringList{"user"}) << "no system prompt";
    EXPECT_FALSE(title.contains(QStringLiteral("tools")));
    EXPECT_TRUE(title[QStringLiteral("messages")][0][QStringLiteral("content")].toString().startsWith(
        SharedChatSession::titlePrompt + QStringLiteral("Say hello")));
}

TEST_F(ChatEndToEnd, StopAbortsTheRunningToolAndStartsNoOther)
{
    server.enqueue(ScriptedResponse::sse({FakeLlmScripts::openAiToolCallStream(
        {{QStringLiteral("call_1"), QStringLiteral("slow_tool"), {QStringLiteral("{}")}},
         {QStringLiteral("call_2"), QStringLiteral("second_tool"), {QStringLiteral("{}")}}})}));
    // A wrongly sent follow-up request would be answered and then show up in the request count
    // below.
    server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("should never be asked")}));
    auto session = makeSession();

    int completions = 0;
    session->appendMessage(ChatMessage(MessageRole::user, QStringLiteral("Run both tools")));
    session->startStreaming(std::nullopt, std::nullopt, llm::CallSettings(), std::nullopt,
                            [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); },
                            [&completions] { ++completions; });
    // Stop has to come while the first tool is running; any earlier and it would only interrupt
    // the model's stream.
    ASSERT_TRUE(spinUntil([&] { return probe.slowStarted == 1; }, 10000));

    session->cancelStreaming();
    ASSERT_TRUE(spinUntil([&] { return completions > 0; }, 10000));
    spinFor(300);

    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(probe.slowSawCancel) << "the running tool is told to stop";
    EXPECT_EQ(probe.secondCalls, 0) << "no further tool starts";
    EXPECT_EQ(server.requests().size(), 1) << "no further model request";
    ASSERT_EQ(session->messages().size(), 2);
    const ChatMessage partial = session->messages().at(1);
    ASSERT_TRUE(partial.toolCalls());
    // The call that was not started is kept in the message as well, so the next request can
    // include it.
    EXPECT_EQ(partial.toolCalls()->size(), 2);
    EXPECT_TRUE(store->fetchConversations().isEmpty());

    // The chat goes on: the interrupted calls are sent back as valid calls.
    server.setFallback(std::nullopt);
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("OK.")}));
    EXPECT_EQ(runTurn(*session, QStringLiteral("Never mind")), 1);
    EXPECT_EQ(session->errorMessage(), std::nullopt);
    ASSERT_EQ(server.requests().size(), 2);
    // The stopped turn contributes user, assistant and one tool entry per call, so even the call
    // that did not run has a result. Index 2 below is therefore the assistant message with both
    // calls.
    EXPECT_EQ(roles(server.requests().at(1).json), (QStringList{"system", "user", "assistant", "tool", "tool", "user"}));
    const QJsonArray calls = server.requests().at(1).json[QStringLiteral("messages")][2][QStringLiteral("tool_calls")].toArray();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls.at(0)[QStringLiteral("function")][QStringLiteral("arguments")].toString(), QStringLiteral("{}"));
    ASSERT_EQ(store->fetchConversations().size(), 1);
    // The stopped turn was not stored when it ended; this save writes its two messages along with
    // the two new ones.
    EXPECT_EQ(store->fetchMessages(store->fetchConversations().first().id).size(), 4);
}

TEST_F(ChatEndToEnd, AServerThatNeverAnswersEndsTheTurnWithAnErrorInTheBarAndTheLog)
{
    // The server takes the request and sends nothing, not even a status
    // line. A second request would get the answer queued behind the silence.
    server.enqueue(ScriptedResponse::stall());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("too late")}));
    ProviderFactory::setResponseHeaderTimeoutForTesting(400ms);
    // The timeout is set through a static function and would carry over into later tests. The
    // guard puts it back even when an ASSERT leaves the test early.
    const auto restore = qScopeGuard([] { ProviderFactory::setResponseHeaderTimeoutForTesting(60s); });
    SharedChatSession::Dependencies deps;
    deps.delay = clock.delay();
    CommandBarViewModel bar(appState.get(), std::make_shared<SourceSnapshot>(), std::move(deps));
    LogCapture log;

    bar.setInputText(QStringLiteral("Are you there?"));
    bar.submit();
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    // Not streaming is also true before a turn has begun, so the wait asks for the error text too.
    ASSERT_TRUE(spinUntil([&] { return !bar.isStreaming() && !bar.errorMessage().isEmpty(); }, 20000));

    // The 400 ms limit set above is reported as 1 second.
    const QString expected = QStringLiteral("The server did not answer within 1 second");
    EXPECT_EQ(bar.errorMessage(), expected);
    EXPECT_EQ(log.matching(QStringLiteral("Chat"), QStringLiteral("Chat stream failed")),
              QStringList{QStringLiteral("Chat stream failed: ") + expected});
    EXPECT_EQ(server.requests().size(), 1) << "the request is not sent again";
}

} // namespace
