// The built-in tools through the whole road of a chat turn: a chat session
// with the real command executor and LLM library against the scripted model
// server on 127.0.0.1, the provider's key in the test session's Secret
// Service, the clipboard of the test X server and real child processes.
#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "Features/AppServices.h"
#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "FakeLlmServer.h"
#include "LoopbackProvider.h"

#include "SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>

using namespace systemtoolstest;

namespace {

const QString kApiKey = QStringLiteral("sk-tools-e2e-Secret-31");

// In an OpenAI tool call the arguments travel as a string of JSON, not as a nested object.
QString args(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Puts all the calls into one model reply, so their results come back together in the next
// request.
ScriptedResponse toolCalls(const QList<FakeLlmScripts::ToolCallScript>& calls)
{
    return ScriptedResponse::sse(FakeLlmScripts::splitEvents(FakeLlmScripts::openAiToolCallStream(calls)));
}

// The tool results a request carries, by call id.
QMap<QString, QString> toolResults(const QJsonObject& body)
{
    // The map is ordered by call id, so comparing it says nothing about the order of the messages.
    // A repeated id would keep the last result.
    QMap<QString, QString> out;
    for (const QJsonValue& message : body.value(QStringLiteral("messages")).toArray()) {
        if (message[QStringLiteral("role")].toString() == QLatin1String("tool"))
            out.insert(message[QStringLiteral("tool_call_id")].toString(), message[QStringLiteral("content")].toString());
    }
    return out;
}

// A full turn takes two model requests. The server answers the first with the scripted tool calls,
// the session runs them and sends the results in the second, and the closing text ends the turn.
// runTools() drives this and reads the results out of the second request.
class SystemToolsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        // A failed ASSERT inside a helper only leaves the helper. This wrapper also ends SetUp,
        // before the store is used below.
        ASSERT_NO_FATAL_FAILURE(loopbackprovider::setUp(dataHome, server, kApiKey, store, account));

        appState = std::make_unique<AppState>(AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        // Added to create_command and edit_command, which are on from the first start; hence the
        // six tools offered in the first test.
        for (const char* name : {"shell", "wait", "clipboard_set", "clipboard_get"})
            appState->systemToolManager()->setEnabled(true, QString::fromLatin1(name));
        pidFile = dataHome.filePath(QStringLiteral("shell.pid"));
    }

    void TearDown() override
    {
        // Whatever a test left running in the background goes now.
        if (const qint64 group = pidFromFile(pidFile); group > 0)
            ::kill(-pid_t(group), SIGKILL);
        loopbackprovider::removeKey(account);
    }

    // Starts a turn; `completions` counts its end.
    std::unique_ptr<SharedChatSession> startTurn(const QString& text, int* completions)
    {
        // The session gets a plain pointer to appState, and its callback writes through
        // `completions`. Callers declare the counter before the session, so it is destroyed after
        // it.
        auto session = std::make_unique<SharedChatSession>(appState.get());
        session->appendMessage(ChatMessage(MessageRole::user, text));
        session->startStreaming(std::nullopt, std::nullopt, llm::CallSettings(), std::nullopt,
                                [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); },
                                [completions] { ++*completions; });
        return session;
    }

    // One turn to its end: the model's script first, then a closing answer.
    QMap<QString, QString> runTools(const QList<FakeLlmScripts::ToolCallScript>& calls)
    {
        // Both replies are queued before the turn starts and are served in this order.
        server.enqueue(toolCalls(calls));
        server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("done")}));
        int completions = 0;
        auto session = startTurn(QStringLiteral("Use the tools"), &completions);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(spinUntil([&] { return completions > 0; }, 60000)) << "the turn did not end";
        EXPECT_EQ(session->errorMessage(), std::nullopt);
        // With no second request there are no results to read; the empty map makes the caller's
        // comparison fail instead of indexing past the end.
        if (server.requests().size() < 2)
            return {};
        return toolResults(server.requests().at(1).json);
    }

    QTemporaryDir dataHome;
    FakeLlmServer server;
    // Declared before appState, which is given a plain pointer to it, so it is destroyed after
    // appState.
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    QString account;
    QString pidFile;
};

TEST_F(SystemToolsEndToEnd, AModelGetsTheExactTextsOfShellWaitAndTheClipboard)
{
    // call_4 expects the text that call_3 copied, so the calls of one reply have to take effect in
    // the order given.
    const QMap<QString, QString> results = runTools({
        {QStringLiteral("call_1"), QStringLiteral("shell"), {args({{"command", "echo hi"}})}},
        {QStringLiteral("call_2"), QStringLiteral("wait"), {args({{"seconds", 0}})}},
        {QStringLiteral("call_3"), QStringLiteral("clipboard_set"), {args({{"text", "copied ✓ <b>"}})}},
        {QStringLiteral("call_4"), QStringLiteral("clipboard_get"), {args({{"reason", "check"}})}},
    });
    // The newline after "hi" is gone, and a wait of 0 seconds is raised to 0.1.
    EXPECT_EQ(results, (QMap<QString, QString>{{QStringLiteral("call_1"), QStringLiteral("hi")},
                                               {QStringLiteral("call_2"), QStringLiteral("Waited 0.1 seconds.")},
                                               {QStringLiteral("call_3"), QStringLiteral("Copied to clipboard.")},
                                               {QStringLiteral("call_4"), QStringLiteral("copied ✓ <b>")}}));
    // The tools were offered with their schemas.
    const QJsonArray offered = server.requests().at(0).json.value(QStringLiteral("tools")).toArray();
    QStringList names;
    for (const QJsonValue& tool : offered)
        names.append(tool[QStringLiteral("function")][QStringLiteral("name")].toString());
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("clipboard_get"), QStringLiteral("clipboard_set"),
                                  QStringLiteral("create_command"), QStringLiteral("edit_command"),
                                  QStringLiteral("shell"), QStringLiteral("wait")}));
}

TEST_F(SystemToolsEndToEnd, StopDuringAShellCommandEndsItAndLeavesNoProcess)
{
    // The shell writes its own pid ($$) before it starts the sleeps, and the test uses that pid as
    // the process group number. One sleep runs in the background and one in the foreground, so
    // Stop has to reach both.
    server.enqueue(toolCalls({{QStringLiteral("call_1"), QStringLiteral("shell"),
                               {args({{"command", QStringLiteral("echo $$ > '%1'; sleep 100 & sleep 100").arg(pidFile)}})}}}));
    // Answers a request beyond the queued reply, so that a session which wrongly carried on would
    // show up in the count below.
    server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("should never be asked")}));
    int completions = 0;
    auto session = startTurn(QStringLiteral("Sleep"), &completions);
    ASSERT_TRUE(spinUntil([&] { return pidFromFile(pidFile) > 0; }, 20000)) << "the shell never started";
    const qint64 group = pidFromFile(pidFile);
    // The pid file exists before the sleeps do. Stopping without this wait could pass with hardly
    // anything left to end.
    ASSERT_TRUE(spinUntil([&] { return processesInGroup(group).size() >= 3; }, 5000)) << "bash and its two sleeps";

    session->cancelStreaming();
    // The sleeps last 100 s, so within 3 s they cannot have ended by themselves.
    EXPECT_TRUE(spinUntil([&] { return processesInGroup(group).isEmpty(); }, 3000))
        << processesInGroup(group).size() << " processes left 3 s after Stop";
    // A stopped turn still reports its end, and the number of requests is final only after that.
    EXPECT_TRUE(spinUntil([&] { return completions > 0; }, 10000));
    EXPECT_EQ(server.requests().size(), 1) << "no further model request";
}

TEST_F(SystemToolsEndToEnd, ABackgroundedCommandReturnsAtOnce)
{
    // The background sleep inherits the shell's output and keeps it open for 100 s. A tool that
    // waited for the end of the output would run past the 60 s limit in runTools().
    const QMap<QString, QString> results = runTools({{QStringLiteral("call_1"), QStringLiteral("shell"),
                                                      {args({{"command", QStringLiteral("sleep 100 & echo $! > '%1'; echo started").arg(pidFile)}})}}});
    EXPECT_EQ(results.value(QStringLiteral("call_1")), QStringLiteral("started"));
}

TEST_F(SystemToolsEndToEnd, FiveMegabytesOfOutputComeBackCapped)
{
    // The shell receives '\0', and tr turns each zero byte into an x: 5,000,000 characters without
    // a line break.
    const QMap<QString, QString> results = runTools(
        {{QStringLiteral("call_1"), QStringLiteral("shell"), {args({{"command", "head -c 5000000 /dev/zero | tr '\\0' x"}})}}});
    const QString output = results.value(QStringLiteral("call_1"));
    // The note comes on top of the cap and is not counted within it.
    EXPECT_EQ(output.size(), ProcessRunner::outputCap + ProcessRunner::truncationMarker.size());
    EXPECT_TRUE(output.startsWith(QStringLiteral("xxxx")));
    // Spelled out here, so that a changed marker constant fails as well.
    EXPECT_TRUE(output.endsWith(QStringLiteral("\n…(truncated)")));
}

} // namespace
