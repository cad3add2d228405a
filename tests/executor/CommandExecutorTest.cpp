// Running requests end to end: a real store, keys in the real Secret Service,
// and the scripted LLM server on 127.0.0.1 standing in for the provider.
#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Features/Commands/CommandExecutor.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "ExecutorTestSupport.h"
#include "FakeLlmServer.h"

#include <QJsonArray>
#include <QTimer>

using namespace executortest;

namespace {

// The two keys differ, so the Authorization header a request carries shows which provider's key
// was read.
const QString kCommandKey = QStringLiteral("sk-command-Secret-41");
const QString kActiveKey = QStringLiteral("sk-active-Secret-42");

// Reads a stream to its end, with a watchdog so a hang fails the test.
QCoro::Task<QList<llm::StreamPart>> readAll(CommandStream* stream)
{
    QList<llm::StreamPart> parts;
    // An empty optional from next() marks the end of the stream, so parts holds everything that
    // came before it, in order of arrival.
    while (std::optional<llm::StreamPart> part = co_await stream->next())
        parts.append(*part);
    co_return parts;
}

QList<llm::StreamPart> collect(CommandStream& stream)
{
    // This flag separates a stream that ended by itself from one the watchdog had to cancel, since
    // both make readAll return normally.
    bool timedOut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // The lambda refers to locals, which works because the timer is itself a local declared after
    // the flag: it is destroyed first, so it can't fire once they are gone.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        stream.cancel();
    });
    watchdog.start(15000);
    QList<llm::StreamPart> parts = run(readAll(&stream));
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and can't be
    // used in a function that returns one. The parts read so far still go back to the caller.
    EXPECT_FALSE(timedOut) << "the stream did not end";
    return parts;
}

// The next part, or nothing when none came in time (the stream is then
// cancelled, so a hang fails instead of blocking).
std::optional<llm::StreamPart> nextWithin(CommandStream& stream, int ms)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { stream.cancel(); });
    watchdog.start(ms);
    std::optional<llm::StreamPart> part = run(stream.next());
    // A single-shot timer turns inactive once it fires, so an inactive timer means the deadline
    // passed. Whatever next() returned is then dropped. A stream that ends in time also gives an
    // empty optional, so callers can't tell the two apart from the result.
    if (!watchdog.isActive())
        return std::nullopt;
    return part;
}

// Joins the text deltas in order and skips every other kind of part: "Hel" and "lo." around step
// markers give "Hello.".
QString textOf(const QList<llm::StreamPart>& parts)
{
    QString text;
    for (const auto& part : parts) {
        if (const auto* delta = std::get_if<llm::TextDelta>(&part))
            text += delta->text;
    }
    return text;
}

// Names of the tools offered in a request body. A body without "tools" gives an empty list,
// because toArray() on a missing value is empty.
QStringList toolNamesIn(const QJsonObject& body)
{
    QStringList out;
    for (const QJsonValue& tool : body.value(QStringLiteral("tools")).toArray())
        out.append(tool[QStringLiteral("function")][QStringLiteral("name")].toString());
    // Sorted so that comparisons don't depend on the order in which the tools were put into the
    // request.
    out.sort();
    return out;
}

// Description of the first tool with exactly this name, or an empty string when the request
// doesn't offer it. Tests use it to tell apart two tools that share a name.
QString toolDescriptionIn(const QJsonObject& body, const QString& name)
{
    for (const QJsonValue& tool : body.value(QStringLiteral("tools")).toArray()) {
        if (tool[QStringLiteral("function")][QStringLiteral("name")].toString() == name)
            return tool[QStringLiteral("function")][QStringLiteral("description")].toString();
    }
    return {};
}

// (role, content) of each message sent.
QStringList messagesIn(const QJsonObject& body)
{
    // Each message becomes one string such as "system:Be brief.", so a single list comparison
    // checks roles, contents, order and count together.
    QStringList out;
    for (const QJsonValue& m : body.value(QStringLiteral("messages")).toArray())
        out.append(m[QStringLiteral("role")].toString() + QLatin1Char(':') + m[QStringLiteral("content")].toString());
    return out;
}

// Shared set-up for the tests below. googletest builds a new fixture for each test, so the store,
// the server's queue and recorded requests, and the tool call list all start afresh. Keychain
// entries live outside the fixture and need the explicit removal in TearDown.
class Executor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown still runs. It then finds no
        // accounts and does nothing.
        if (!inTestSession())
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        ASSERT_TRUE(dataHome.isValid());
        // The variable must point at the temporary directory before the path state is reset, so
        // that paths worked out afterwards lead there and not to the user's own data.
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        KelmPaths::resetForTesting();
        // The server has to be listening before addProvider runs, since each provider record is
        // given its base URL.
        ASSERT_TRUE(server.listen());

        // Two custom providers on the loopback server: one a command names,
        // one active.
        commandProvider = addProvider(QStringLiteral("Command provider"), QStringLiteral("command-model"), false, kCommandKey);
        activeProvider = addProvider(QStringLiteral("Active provider"), QStringLiteral("active-model"), true, kActiveKey);

        AppSettings settings = AppSettings::makeDefault();
        // The surrounding blanks and newline are deliberate: the one-shot test expects the system
        // message to be exactly "Be brief.", which shows that the prompt is trimmed.
        settings.globalSystemPrompt = QStringLiteral("  Be brief.\n");
        ASSERT_TRUE(store->save(settings));

        // The real built-in tools: only create_command and edit_command on.
        systemTools = std::make_unique<SystemToolManager>(dataHome.path() + QStringLiteral("/kelm.conf"));
        mcpServer = QUuid::createUuid();
        // Each recording tool gets its description from the first argument and writes the
        // arguments it is called with to mcpCalls. The "mcp " prefix makes these tools
        // recognisable in a request when a built-in tool has the same name.
        mcp.setServerTools(mcpServer,
                           {{QStringLiteral("search_web"), recordingTool(QStringLiteral("mcp search_web"), &mcpCalls)},
                            {QStringLiteral("read_file"), recordingTool(QStringLiteral("mcp read_file"), &mcpCalls)}});
    }

    void TearDown() override
    {
        // The keys sit in the Secret Service and would outlive the temporary directory. Providers
        // added without a key are in the list too, so the outcome of a removal isn't checked.
        for (const QString& account : accounts) {
            auto removing = KeychainManager::remove(account);
            run(std::move(removing));
        }
    }

    ProviderConfig addProvider(const QString& name, const QString& model, bool active, const std::optional<QString>& key)
    {
        ProviderConfig record(ProviderType::custom, name, model, server.baseUrl(), active);
        EXPECT_TRUE(store->save(record));
        // The key is filed under the text form of the record's ID, which ties it to the provider.
        // The account is noted before the key is saved, so TearDown cleans up even when the check
        // on saving fails.
        const QString account = RecordIdentity::uuidText(record.id);
        accounts.append(account);
        if (key) {
            auto saving = KeychainManager::save(account, *key);
            // Saving reports an optional error, so nullopt means success.
            EXPECT_EQ(run(std::move(saving)), std::nullopt);
        }
        return record;
    }

    // A command tied to the inactive provider, with a different value in each sampling field, so
    // that two swapped fields would show up in the request body. Tests change the returned copy to
    // get their variants.
    Command summarise()
    {
        Command c(QStringLiteral("Summarise"), QStringLiteral("Summarise the text."), OutputMode::replaceText);
        c.providerConfigID = commandProvider.id;
        c.temperature = 0.3;
        c.maxOutputTokens = 256;
        c.topP = 0.9;
        c.presencePenalty = 0.1;
        c.frequencyPenalty = 0.2;
        return c;
    }

    // Makes a new executor on each call. It is handed plain pointers to the fixture's store, MCP
    // manager and built-in tools, which the fixture goes on owning.
    CommandExecutor executor() { return CommandExecutor(store.get(), &mcp, systemTools.get()); }

    QTemporaryDir dataHome;
    TempStore store;
    FakeLlmServer server;
    ProviderConfig commandProvider;
    ProviderConfig activeProvider;
    std::unique_ptr<SystemToolManager> systemTools;
    MCPManager mcp;
    QUuid mcpServer;
    QStringList mcpCalls;
    QStringList accounts;
};

TEST_F(Executor, ExecuteForResultRunsTheCommandWithItsProviderAndSamplingSettings)
{
    // The reply is queued before the run starts, and its text is split in two so that the result
    // check also proves the deltas are joined.
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Hel"), QStringLiteral("lo.")}));
    LogCapture log;

    const CommandResult result = run(executor().executeForResult(QStringLiteral("Summarise: a long text"), summarise(), std::nullopt));

    ASSERT_TRUE(result.ok()) << result.error->description().toStdString();
    EXPECT_EQ(result.text, QStringLiteral("Hello."));
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& request = server.requests().first();
    // The active provider has another key, so this proves that the key was looked up for the
    // command's own provider.
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + kCommandKey.toUtf8());
    const QJsonObject& body = request.json;
    EXPECT_EQ(body.value(QStringLiteral("model")).toString(), QStringLiteral("command-model"));
    EXPECT_EQ(body.value(QStringLiteral("temperature")).toDouble(), 0.3);
    EXPECT_EQ(body.value(QStringLiteral("max_tokens")).toInt(), 256);
    EXPECT_EQ(body.value(QStringLiteral("top_p")).toDouble(), 0.9);
    EXPECT_EQ(body.value(QStringLiteral("presence_penalty")).toDouble(), 0.1);
    EXPECT_EQ(body.value(QStringLiteral("frequency_penalty")).toDouble(), 0.2);
    EXPECT_EQ(messagesIn(body), (QStringList{QStringLiteral("system:Be brief."),
                                             QStringLiteral("user:Summarise: a long text")}));
    // A command without tools offers none and asks for no tool choice.
    EXPECT_FALSE(body.contains(QStringLiteral("tools")));
    EXPECT_FALSE(body.contains(QStringLiteral("tool_choice")));

    EXPECT_TRUE(log.messages(QStringLiteral("Agent")).contains(QStringLiteral("executeForResult command=Summarise tools=0")));
    // Searches the captured log for the key itself, so a key written into a log message would fail
    // the test.
    EXPECT_FALSE(log.containsText(kCommandKey));
}

TEST_F(Executor, ExecuteForResultOffersOnlyTheToolsThePromptNamesAndMcpWinsAClash)
{
    // The MCP server also offers a create_command; the model calls it.
    mcp.setServerTools(mcpServer,
                       {{QStringLiteral("search_web"), recordingTool(QStringLiteral("mcp search_web"), &mcpCalls)},
                        {QStringLiteral("create_command"), recordingTool(QStringLiteral("mcp create_command"), &mcpCalls,
                                                                         QStringLiteral("created"))}});
    // Two replies for one run: the first asks for a tool call, and the second is what the model
    // says once it has the tool's result.
    server.enqueue(ScriptedResponse::sse(FakeLlmScripts::splitEvents(FakeLlmScripts::openAiToolCallStream(
        {{QStringLiteral("call_1"), QStringLiteral("create_command"), {QStringLiteral("{\"text\":\"x\"}")}}}))));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("All set.")}));

    Command maker = summarise();
    maker.name = QStringLiteral("Maker");
    // The prompt names the tool with capitals, so matching has to ignore case. It mentions neither
    // search_web nor edit_command, and these must therefore be left out of the request.
    maker.prompt = QStringLiteral("Use Create_Command to save this.");
    maker.toolsEnabled = true;
    LogCapture log;
    const CommandResult result = run(executor().executeForResult(maker.prompt, maker, std::nullopt));

    ASSERT_TRUE(result.ok()) << result.error->description().toStdString();
    EXPECT_EQ(result.text, QStringLiteral("All set."));
    ASSERT_EQ(server.requests().size(), 2); // tools allow more than one step
    const QJsonObject& first = server.requests().first().json;
    EXPECT_EQ(toolNamesIn(first), QStringList{QStringLiteral("create_command")});
    // Both the built-in tools and the MCP server have a create_command. Only the description tells
    // which of them was offered.
    EXPECT_EQ(toolDescriptionIn(first, QStringLiteral("create_command")), QStringLiteral("mcp create_command"));
    EXPECT_EQ(first.value(QStringLiteral("tool_choice")).toString(), QStringLiteral("auto"));
    // Comparing the whole list proves that the MCP tool ran exactly once and got the model's
    // arguments unchanged.
    EXPECT_EQ(mcpCalls, QStringList{QStringLiteral("{\"text\":\"x\"}")});

    // The count of 3 is taken after the clash is settled: search_web, edit_command and a single
    // create_command. Narrowing by the prompt then leaves 1.
    const QStringList agentLines = log.messages(QStringLiteral("Agent"));
    EXPECT_TRUE(agentLines.contains(QStringLiteral(
        "Narrowed command tools from 3 to 1 based on explicit prompt references for command=Maker")));
    EXPECT_TRUE(agentLines.contains(QStringLiteral("executeForResult command=Maker tools=1")));
}

TEST_F(Executor, StreamForMessagesYieldsTheSameRunAsParts)
{
    const QStringList deltas{QStringLiteral("Hel"), QStringLiteral("lo.")};
    // The same reply is queued twice because each of the two runs takes one, which makes their
    // texts comparable.
    server.enqueue(FakeLlmScripts::openAiText(deltas));
    server.enqueue(FakeLlmScripts::openAiText(deltas));
    const CommandResult oneShot = run(executor().executeForResult(QStringLiteral("hi"), summarise(), std::nullopt));
    ASSERT_TRUE(oneShot.ok());

    llm::CallSettings callSettings;
    // Differs from the command's 0.3, so the request shows which of the two temperatures was used.
    callSettings.temperature = 0.5;
    LogCapture log;
    // Declared outside the block so that the stream outlives the executor that made it. Reading
    // starts only after the executor is gone.
    std::unique_ptr<CommandStream> stream;
    {
        // The executor may go away as soon as the stream is handed out.
        const CommandExecutor streaming = executor();
        stream = streaming.streamForMessages({llm::Message::user(QStringLiteral("hi"))}, summarise(), std::nullopt,
                                             std::nullopt, QStringLiteral("Chat system prompt"), callSettings);
    }
    const QList<llm::StreamPart> parts = collect(*stream);

    EXPECT_EQ(stream->error(), std::nullopt);
    EXPECT_TRUE(stream->isFinished());
    EXPECT_EQ(textOf(parts), oneShot.text);
    const QStringList kinds = describe(parts);
    EXPECT_EQ(kinds.first(), QStringLiteral("start-step"));
    EXPECT_TRUE(kinds.contains(QStringLiteral("text:Hel")));
    EXPECT_TRUE(kinds.contains(QStringLiteral("finish-step:stop")));
    EXPECT_EQ(kinds.last(), QStringLiteral("finish:stop"));

    // The caller's system prompt and call settings, exactly as given: not the
    // global prompt, not the command's sampling settings.
    ASSERT_EQ(server.requests().size(), 2);
    // Index 1 is the streamed run, as the one-shot run above sent the first request.
    const QJsonObject& body = server.requests().at(1).json;
    EXPECT_EQ(body.value(QStringLiteral("model")).toString(), QStringLiteral("command-model"));
    EXPECT_EQ(messagesIn(body), (QStringList{QStringLiteral("system:Chat system prompt"), QStringLiteral("user:hi")}));
    EXPECT_EQ(body.value(QStringLiteral("temperature")).toDouble(), 0.5);
    // The command sets 256 and 0.9 for these, so their absence shows that its values don't fill
    // gaps in the caller's settings.
    EXPECT_FALSE(body.contains(QStringLiteral("max_tokens")));
    EXPECT_FALSE(body.contains(QStringLiteral("top_p")));
    EXPECT_TRUE(log.messages(QStringLiteral("Agent"))
                    .contains(QStringLiteral("streamForMessages command=Summarise tools=0 messages=1")));
}

TEST_F(Executor, TheProviderIsTheExplicitOneElseTheCommandsElseTheActiveOne)
{
    // This provider gets a key as well, so the fallback to the active provider is caused by the
    // deleted record and not by a missing key.
    const ProviderConfig deleted = addProvider(QStringLiteral("Deleted"), QStringLiteral("deleted-model"), false, kCommandKey);
    ASSERT_TRUE(store->deleteProviderConfig(deleted.id));
    Command onDeleted = summarise();
    onDeleted.providerConfigID = deleted.id;
    Command onNone = summarise();
    onNone.providerConfigID.reset();

    struct Case {
        const char* what;
        std::optional<Command> command;
        std::optional<QUuid> explicitProvider;
        QString model;
    };
    // Each row expects the model of the provider that should win. The last two rows show that an
    // ID without a stored record is passed over rather than reported as an error, as long as some
    // provider is active.
    const QList<Case> cases{
        {"the command's provider", summarise(), std::nullopt, QStringLiteral("command-model")},
        {"an explicit provider wins over the command's", summarise(), activeProvider.id, QStringLiteral("active-model")},
        {"a command without provider: the active one", onNone, std::nullopt, QStringLiteral("active-model")},
        {"free request: the active one", std::nullopt, std::nullopt, QStringLiteral("active-model")},
        {"a deleted command provider: the active one", onDeleted, std::nullopt, QStringLiteral("active-model")},
        {"a deleted explicit provider: the active one", summarise(), deleted.id, QStringLiteral("active-model")},
    };
    for (const Case& c : cases) {
        server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("ok")}));
        std::unique_ptr<CommandStream> stream = executor().streamForMessages(
            {llm::Message::user(QStringLiteral("hi"))}, c.command, std::nullopt, c.explicitProvider, std::nullopt, {});
        const QList<llm::StreamPart> parts = collect(*stream);
        EXPECT_EQ(textOf(parts), QStringLiteral("ok")) << c.what;
        // Guards the next line, since last() must not be called on an empty list. Requests pile up
        // over the loop, so the newest one belongs to this case.
        ASSERT_FALSE(server.requests().isEmpty()) << c.what;
        EXPECT_EQ(server.requests().last().json.value(QStringLiteral("model")).toString(), c.model) << c.what;
    }

    // The one-shot run resolves the same way.
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("ok")}));
    const CommandResult result = run(executor().executeForResult(QStringLiteral("x"), onDeleted, std::nullopt));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(server.requests().last().json.value(QStringLiteral("model")).toString(), QStringLiteral("active-model"));
}

TEST_F(Executor, ARunThatCannotStartEndsTheStreamWithTheErrorAndSendsNothing)
{
    // The record exists but has no key. Unlike a deleted provider, it must give an error even
    // though an active provider with a key is available.
    const ProviderConfig keyless = addProvider(QStringLiteral("Keyless"), QStringLiteral("m"), false, std::nullopt);
    // A copy with the same ID, so saving it updates the stored active provider instead of adding
    // another one.
    ProviderConfig inactive = activeProvider;
    inactive.isActive = false;

    struct Case {
        const char* what;
        std::optional<QUuid> provider;
        bool deactivate;
        AIProviderError::Kind kind;
        QString description;
    };
    // The order matters: deactivating the provider changes the store for the rest of the test, so
    // that case comes last. Its random ID was never saved and so stands for a deleted provider.
    const QList<Case> cases{
        {"no key stored", keyless.id, false, AIProviderError::Kind::invalidAPIKey,
         QStringLiteral("Invalid or missing API key")},
        {"a deleted provider and no active one", QUuid::createUuid(), true, AIProviderError::Kind::noActiveProvider,
         QStringLiteral("No active AI provider configured. Go to Settings > Models to add one.")},
    };
    for (const Case& c : cases) {
        if (c.deactivate) {
            ASSERT_TRUE(store->save(inactive));
        }
        LogCapture log;
        std::unique_ptr<CommandStream> stream = executor().streamForMessages(
            {llm::Message::user(QStringLiteral("hi"))}, std::nullopt, std::nullopt, c.provider, std::nullopt, {});
        // The stream is drained first, and the error is read only after it has ended. A run that
        // can't start yields no parts at all, not even an error part.
        EXPECT_TRUE(collect(*stream).isEmpty()) << c.what;
        ASSERT_TRUE(stream->error().has_value()) << c.what;
        // as() gives a null pointer for another error type, so this has to stop the test before
        // the pointer is used below.
        ASSERT_NE(stream->error()->as<AIProviderError>(), nullptr) << c.what;
        EXPECT_EQ(stream->error()->as<AIProviderError>()->kind(), c.kind) << c.what;
        EXPECT_TRUE(log.messages(QStringLiteral("Agent")).contains(QStringLiteral("streamForMessages failed: ") + c.description))
            << c.what;

        // The one-shot run has no explicit provider argument here, so the same ID goes in through
        // the command and must lead to the same error.
        Command command = summarise();
        command.providerConfigID = c.provider;
        const CommandResult result = run(executor().executeForResult(QStringLiteral("x"), command, std::nullopt));
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error->description(), c.description) << c.what;
    }
    // Checked once after the loop, so it covers the streamed and the one-shot runs of both cases.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(Executor, AFailingRequestArrivesAsAnErrorPartAndIsLoggedAsAFailedRun)
{
    server.enqueue(ScriptedResponse::httpError(401, R"({"error":{"message":"bad key"}})"));
    LogCapture log;
    std::unique_ptr<CommandStream> stream = executor().streamForMessages(
        {llm::Message::user(QStringLiteral("hi"))}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    const QList<llm::StreamPart> parts = collect(*stream);
    ASSERT_FALSE(parts.isEmpty());
    ASSERT_TRUE(std::holds_alternative<llm::ErrorPart>(parts.last()));
    EXPECT_EQ(stream->error(), std::nullopt); // the run started; its failure is a part
    const QString description = std::get<llm::ErrorPart>(parts.last()).error.description();
    // Comparing the filtered list as a whole requires exactly one failure line, with the same
    // description that the error part carries.
    EXPECT_EQ(log.messages(QStringLiteral("Agent")).filter(QStringLiteral("streamForMessages failed: ")),
              QStringList{QStringLiteral("streamForMessages failed: ") + description});

    // The first run used up its reply, so the one-shot run needs its own. Having no parts to
    // deliver, it must hand the failure back in result.error with the HTTP status kept.
    server.enqueue(ScriptedResponse::httpError(401, R"({"error":{"message":"bad key"}})"));
    const CommandResult result = run(executor().executeForResult(QStringLiteral("x"), std::nullopt, std::nullopt));
    ASSERT_FALSE(result.ok());
    ASSERT_NE(result.error->as<llm::Error>(), nullptr);
    EXPECT_EQ(result.error->as<llm::Error>()->httpStatus, 401);
}

TEST_F(Executor, DroppingTheStreamEndsTheRun)
{
    // The provider sends one delta and then goes quiet.
    ScriptedResponse stalled = ScriptedResponse::sse(FakeLlmScripts::splitEvents(
        FakeLlmScripts::openAiTextStream({QStringLiteral("partial")}, QStringLiteral("stop"))).mid(0, 2));
    // Only the first two events of the scripted stream are kept, so its end never arrives and the
    // run stays open until the client gives up.
    stalled.thenStall();
    server.enqueue(stalled);

    std::unique_ptr<CommandStream> stream = executor().streamForMessages(
        {llm::Message::user(QStringLiteral("hi"))}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    // The first part may be no more than the start of the step. It is enough to show that the run
    // is under way before the stream is dropped.
    const std::optional<llm::StreamPart> first = nextWithin(*stream, 10000);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(server.waitForRequests(1));
    stream.reset();
    // Index 0 is the request just made. Nothing else would end it, as the server has gone quiet,
    // so the close must come from destroying the stream.
    EXPECT_TRUE(server.waitForClientClose(0, 5000)) << "the request was not aborted";

    // Dropped before the model is even resolved: no request at all.
    std::unique_ptr<CommandStream> early = executor().streamForMessages(
        {llm::Message::user(QStringLiteral("hi"))}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    // Destroyed right after creation, without a single read in between.
    early.reset();
    // The earlier request counts as the first, so waiting for 2 asks whether the dropped stream
    // sent one. The wait has to run out for the test to pass.
    EXPECT_FALSE(server.waitForRequests(2, 1500));
}

} // namespace
