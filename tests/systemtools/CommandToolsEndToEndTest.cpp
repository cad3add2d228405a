// The command-authoring tools through a whole chat turn: a chat session with
// the real command executor and LLM library against the scripted model
// server on 127.0.0.1 (its key in the test session's Secret Service), the
// store on disk, and an open command bar whose "/" list must follow.
#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "Features/AppServices.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "FakeLlmServer.h"
#include "LoopbackProvider.h"

#include "SystemToolsTestSupport.h"
#include "executor/ExecutorTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace systemtoolstest;

namespace {

// Plays a scripted model answer that calls a tool, then follows its effect into the store, the
// open bar and later requests. The fixture builds the server, the store and the AppState;
// callThroughTheModel queues two answers, has runTurn play them, and reads the tool's JSON result
// out of the second request the session sends. Answers must be queued before the turn that uses
// them. The server's request list keeps growing during a test, so the checks note its size before
// a turn and index from there.
const QString kApiKey = QStringLiteral("sk-command-tools-e2e-77");

// The chat format carries a call's arguments as JSON text inside the answer, not as a nested
// object.
QString args(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The tool results a request carries, by call id.
QMap<QString, QString> toolResults(const QJsonObject& body)
{
    // A body without a "messages" array gives an empty map, and a repeated call id keeps the last
    // content.
    QMap<QString, QString> out;
    for (const QJsonValue& message : body.value(QStringLiteral("messages")).toArray()) {
        if (message[QStringLiteral("role")].toString() == QLatin1String("tool"))
            out.insert(message[QStringLiteral("tool_call_id")].toString(), message[QStringLiteral("content")].toString());
    }
    return out;
}

// The tool names a request offered, sorted.
QStringList offeredTools(const QJsonObject& body)
{
    QStringList names;
    for (const QJsonValue& tool : body.value(QStringLiteral("tools")).toArray())
        names.append(tool[QStringLiteral("function")][QStringLiteral("name")].toString());
    // Sorting lets tests compare with a fixed list, whatever order the request named the tools in.
    names.sort();
    return names;
}

// No title requests: they would take answers meant for the turns.
SharedChatSession::Dependencies withoutTitles()
{
    SharedChatSession::Dependencies deps;
    // The co_return is what makes this lambda a coroutine; it ends at once with no title and sends
    // nothing to the server.
    deps.titleGenerator = [](ModelStore*, std::optional<QUuid>, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    return deps;
}

class CommandToolsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, with `account`
        // empty.
        if (!executortest::inTestSession())
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        // A fatal failure inside a helper returns from the helper alone; the wrapper ends SetUp
        // too, so no AppState is built on a store that failed to open.
        ASSERT_NO_FATAL_FAILURE(loopbackprovider::setUp(dataHome, server, kApiKey, store, account));

        // As start-up hands them over once the store has opened.
        appState = std::make_unique<AppState>(AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        // The tool manager gets the same store pointer as the AppState, so what a tool saves is
        // what the bar and the checks read.
        tools()->setModelContainer(store.get());
        tools()->setMCPManager(appState->mcpManager());
    }

    void TearDown() override
    {
        // The key lives in the Secret Service, outside dataHome, so deleting the temporary
        // directory would leave it behind.
        loopbackprovider::removeKey(account);
    }

    SystemToolManager* tools() const { return appState->systemToolManager(); }

    // One turn to its end; the requests it made are the server's from
    // `firstRequest` on.
    void runTurn(const QString& text, const std::optional<Command>& command = std::nullopt)
    {
        // A new session per turn: no messages of an earlier turn are carried over, so what a
        // request offers depends on `command` and the app's state.
        SharedChatSession session(appState.get(), std::nullopt, withoutTitles());
        session.appendMessage(ChatMessage(MessageRole::user, text));
        // startStreaming returns before the turn is over; the callback counts its end while
        // spinUntil keeps the event loop running.
        int completions = 0;
        session.startStreaming(command, std::nullopt, llm::CallSettings(), std::nullopt,
                               [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); },
                               [&completions] { ++completions; });
        ASSERT_TRUE(spinUntil([&] { return completions > 0; }, 60000)) << "the turn did not end";
        EXPECT_EQ(session.errorMessage(), std::nullopt);
    }

    // The model calls one tool, then answers.
    QJsonObject callThroughTheModel(const QString& toolName, const QJsonObject& input)
    {
        // Index of the turn's first request. With 0 earlier requests, request 0 is answered by the
        // tool call and request 1 brings the tool's result back.
        const qsizetype first = server.requests().size();
        server.enqueue(ScriptedResponse::sse(FakeLlmScripts::splitEvents(
            FakeLlmScripts::openAiToolCallStream({{QStringLiteral("call_1"), toolName, {args(input)}}}))));
        server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Done.")}));
        runTurn(QStringLiteral("Please do it"));
        // ASSERT macros need a void function, so this one records the failure and returns an empty
        // object; without the check, at(first + 1) could run past the end.
        if (server.requests().size() < first + 2) {
            ADD_FAILURE() << "the model was not asked again after the tool call";
            return {};
        }
        const QString result = toolResults(server.requests().at(first + 1).json).value(QStringLiteral("call_1"));
        // A tool that fails with plain text does not parse as an object, so its words appear in
        // the failure message.
        const QJsonDocument document = QJsonDocument::fromJson(result.toUtf8());
        EXPECT_TRUE(document.isObject()) << result.toStdString();
        return document.object();
    }

    QTemporaryDir dataHome;
    FakeLlmServer server;
    std::unique_ptr<ModelStore> store;
    // Declared after the store and the server, so it is destroyed before them; it holds a bare
    // pointer to the store.
    std::unique_ptr<AppState> appState;
    QString account;
};

TEST_F(CommandToolsEndToEnd, ACreatedCommandIsStoredAndListedInTheOpenBarAtOnce)
{
    // Its name starts like the one created later, so "/rel" matches one command now and two
    // afterwards.
    Command existing(QStringLiteral("Release Check"), QStringLiteral("Check {{selectedText}}"), OutputMode::showInChat);
    ASSERT_TRUE(store->save(existing));
    // The bar is open with "/rel" typed while a chat creates a command.
    CommandBarViewModel bar(appState.get(), nullptr, withoutTitles());
    bar.setInputText(QStringLiteral("/rel"));
    bar.onInputChanged();
    ASSERT_EQ(bar.matchingCommands().size(), 1);
    // Attached after the typing, so signals the typing caused are not counted.
    QSignalSpy listChanged(&bar, &CommandBarViewModel::suggestionsChanged);

    const QJsonObject result = callThroughTheModel(
        QStringLiteral("create_command"),
        {{"reason", "save this workflow"},
         {"name", "Release Notes"},
         {"prompt", "Write release notes for {{selectedText}}"},
         {"outputMode", "background"},
         {"temperature", 0.4},
         {"enabledToolNames", QJsonArray{"shell"}}});
    EXPECT_EQ(result.value(QStringLiteral("status")), QStringLiteral("created"));
    EXPECT_EQ(result.value(QStringLiteral("slashCommand")), QStringLiteral("/release-notes"));

    // The new command is expected second, after the existing one.
    const QList<Command> stored = store->fetchCommands();
    ASSERT_EQ(stored.size(), 2);
    const Command& created = stored.at(1);
    // The id given to the model must be the stored one, in the same text form.
    EXPECT_EQ(RecordIdentity::uuidText(created.id), result.value(QStringLiteral("commandID")).toString());
    EXPECT_EQ(created.name, QStringLiteral("Release Notes"));
    EXPECT_EQ(created.outputMode, OutputMode::runInBackground);
    EXPECT_EQ(created.temperature, 0.4);
    EXPECT_EQ(created.enabledToolNames, QStringLiteral("shell"));

    // Nobody typed again: the open list followed the store.
    EXPECT_GE(listChanged.count(), 1);
    // The count of signals is left open above; what matters is that the list now holds both
    // commands.
    ASSERT_EQ(bar.matchingCommands().size(), 2);
    EXPECT_EQ(bar.matchingCommands().at(1).name, QStringLiteral("Release Notes"));
    // The new row goes in below the first, so index 0 still means "Release Check".
    EXPECT_EQ(bar.selectedCommandIndex(), 0) << "the highlighted row stays";

    // Other chats still don't get the shell; the new command does.
    EXPECT_FALSE(tools()->isEnabled(QStringLiteral("shell")));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Plain answer")}));
    qsizetype first = server.requests().size();
    runTurn(QStringLiteral("Just chat"));
    ASSERT_GT(server.requests().size(), first);
    // A plain chat gets the two authoring tools and no shell, although a stored command now names
    // it.
    EXPECT_EQ(offeredTools(server.requests().at(first).json),
              (QStringList{QStringLiteral("create_command"), QStringLiteral("edit_command")}));

    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Notes written")}));
    first = server.requests().size();
    // The same turn run with the command: its own tool list replaces the chat's, so the authoring
    // tools are gone as well.
    runTurn(QStringLiteral("v1.2"), created);
    ASSERT_GT(server.requests().size(), first);
    EXPECT_EQ(offeredTools(server.requests().at(first).json), QStringList{QStringLiteral("shell")});
}

TEST_F(CommandToolsEndToEnd, AnEditBySlashNameChangesOnlyTheFieldsGiven)
{
    Command grammar(QStringLiteral("Fix Grammar"), QStringLiteral("Fix {{selectedText}}"), OutputMode::replaceText);
    // Icon, temperature and hotkey are given values so that an edit which reset unmentioned fields
    // would show up in the comparison below.
    grammar.icon = QStringLiteral("pencil");
    grammar.temperature = 0.3;
    grammar.hotkeyIdentifier = Command::hotkeyIdentifierFor(grammar.id);
    ASSERT_TRUE(store->save(grammar));
    // A second command shows that the edit reaches just the one named.
    Command other(QStringLiteral("Summarize"), QStringLiteral("Sum {{selectedText}}"), OutputMode::showInChat);
    ASSERT_TRUE(store->save(other));

    // The name comes with its slash and in capitals, and must still find "Fix Grammar".
    const QJsonObject result = callThroughTheModel(
        QStringLiteral("edit_command"),
        {{"reason", "sharper"}, {"slashCommand", "/FIX-GRAMMAR"}, {"prompt", "Fix grammar and spelling: {{selectedText}}"}});
    EXPECT_EQ(result.value(QStringLiteral("status")), QStringLiteral("updated"));
    EXPECT_EQ(result.value(QStringLiteral("updatedFields")).toArray(), QJsonArray{"prompt"});

    // The expected state is the saved command with one field replaced, so a change to another
    // compared field fails the test.
    Command expected = grammar;
    expected.prompt = QStringLiteral("Fix grammar and spelling: {{selectedText}}");
    EXPECT_TRUE(store->fetchCommand(grammar.id)->hasSameFields(expected));
    EXPECT_TRUE(store->fetchCommand(other.id)->hasSameFields(other));
}

} // namespace
