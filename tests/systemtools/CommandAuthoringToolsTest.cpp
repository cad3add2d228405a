// create_command and edit_command as the model calls them: the registry's
// own tools over a real SQLite store, the MCP manager with real test-server
// children, and the rules both tools read their arguments by.
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/CommandToolRules.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "SystemToolsTestSupport.h"
#include "executor/ExecutorTestSupport.h"
#include "mcp/McpTestSupport.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>

#include <csignal>
#include <sqlite3.h>

using namespace CommandToolRules;
using systemtoolstest::callTool;
using testing::HasSubstr;

namespace {

// Text comes back as it is, so an "Error: ..." reply can be compared or printed directly. A value
// that is neither text nor an object prints as {}, because toObject() is empty for it.
QString compact(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// A value that isn't an array gives an empty list, and an item that isn't text gives an empty
// string, so the list keeps the array's length.
QStringList strings(const QJsonValue& array)
{
    QStringList out;
    for (const QJsonValue& value : array.toArray())
        out.append(value.toString());
    return out;
}

// What a rule threw, or "" when it did not.
template <typename F>
QString thrownBy(F&& f)
{
    // Catches the rules' own error type alone. Another exception passes through, and GoogleTest
    // reports the test as failed.
    try {
        f();
    } catch (const CommandToolError& error) {
        return error.message();
    }
    return QString();
}

// ---------------------------------------------------------------------------
// The reading and checking rules.

TEST(CommandToolRules, OutputModesByDisplayTextOrShortFormInAnyCase)
{
    // Absent and blank text both stand for showInChat. The other rows mix letter case, outer
    // spaces, underscores and the one-word short forms, and expect the same three modes.
    const QList<QPair<std::optional<QString>, OutputMode>> accepted{
        {std::nullopt, OutputMode::showInChat},
        {QStringLiteral(" \n "), OutputMode::showInChat},
        {QStringLiteral("  show_in_chat "), OutputMode::showInChat},
        {QStringLiteral("Chat"), OutputMode::showInChat},
        {QStringLiteral("RUN IN BACKGROUND"), OutputMode::runInBackground},
        {QStringLiteral("background"), OutputMode::runInBackground},
        {QStringLiteral("Replace"), OutputMode::replaceText},
        {QStringLiteral("replace_text"), OutputMode::replaceText},
        {QStringLiteral("Replace Selected Text"), OutputMode::replaceText},
    };
    for (const auto& [text, mode] : accepted)
        EXPECT_EQ(parseOutputMode(text), mode) << text.value_or(QStringLiteral("(none)")).toStdString();

    // The full sentence is compared because it is what the model reads: the tool tests below
    // expect the same text behind "Error: ".
    EXPECT_EQ(thrownBy([] { parseOutputMode(QStringLiteral("paste")); }),
              QStringLiteral("Invalid outputMode 'paste'. Allowed values: Replace Selected Text, Show in Chat, Run "
                             "in Background."));
    // Named trimmed but as written.
    EXPECT_THAT(thrownBy([] { parseOutputMode(QStringLiteral("  Show In The Chat ")); }).toStdString(),
                HasSubstr("'Show In The Chat'"));
    // Underscores may stand for the spaces, as in replace_text above, but hyphens may not.
    EXPECT_FALSE(thrownBy([] { parseOutputMode(QStringLiteral("show-in-chat")); }).isEmpty());
}

TEST(CommandToolRules, ToolListsAreTrimmedDedupedAndSortedByCodePoint)
{
    // " shell" and "shell\n" become one entry after trimming, and the blank ones are dropped.
    // "Notify" and "notify" stay apart, and the capital comes first because N (0x4E) sorts before
    // n (0x6E).
    EXPECT_EQ(normalizedToolNames({QStringLiteral(" shell"), QStringLiteral("notify"), QString(),
                                   QStringLiteral("shell\n"), QStringLiteral("Notify"), QStringLiteral("  ")}),
              (QStringList{QStringLiteral("Notify"), QStringLiteral("notify"), QStringLiteral("shell")}));
    // A stored list is split at its commas and keeps its order: b, a, c here, with the empty piece
    // between the two commas dropped. Sorting belongs to normalizedToolNames alone.
    EXPECT_EQ(storedToolNames(QStringLiteral(" b, a,,c ")),
              (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_TRUE(storedToolNames(std::nullopt).isEmpty());
}

TEST(CommandToolRules, NamesNeverShareASlashName)
{
    struct Case {
        QStringList used;
        QString proposed;
        QString expected;
    };
    // A clash is judged by the slash name, and the number counts up from 2 until one is free. With
    // "Summarize" and "Summarize 2" taken the next is "Summarize 3". The spelling asked for is
    // kept, so "NOTES" becomes "NOTES 3", not "Notes 3".
    const QList<Case> cases{
        {{"Summarize", "Summarize 2"}, "Summarize", "Summarize 3"},
        {{}, "  Summarize\n", "Summarize"},
        {{}, " ", "New Command"},
        {{"New Command"}, "", "New Command 2"},
        {{"Notes"}, "notes", "notes 2"},             // the same "/notes"
        {{"Fix Grammar"}, "fix-grammar", "fix-grammar 2"}, // the same "/fix-grammar"
        {{"notes 2", "Notes"}, "NOTES", "NOTES 3"},
        {{"Notes"}, "Notes app", "Notes app"},
        {{"Straße"}, "STRASSE", "STRASSE"}, // only letter case folds, not spelling
        // "é" as one character and as "e" with a combining accent read alike.
        {{"Caf\u00e9 Notes"}, "CAFE\u0301 notes", "CAFE\u0301 notes 2"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because uniqueCommandName adds the name it hands out to
        // `used`.
        UsedCommandNames used(c.used);
        EXPECT_EQ(uniqueCommandName(c.proposed, used), c.expected) << c.proposed.toStdString();
        EXPECT_TRUE(used.contains(c.expected)) << "the name given is taken from then on";
    }

    // Two names from one set, with nothing saved in between: the second call has to see the first
    // one's "Draft" and go on to "draft 2".
    UsedCommandNames used;
    EXPECT_EQ(uniqueCommandName(QStringLiteral("Draft"), used), QStringLiteral("Draft"));
    EXPECT_EQ(uniqueCommandName(QStringLiteral("draft"), used), QStringLiteral("draft 2"));

    EXPECT_EQ(renameWarning(QStringLiteral("Notes"), QStringLiteral("Notes 2")),
              QStringLiteral("Command name 'Notes' was already in use, so it was saved as 'Notes 2'."));
}

TEST(CommandToolRules, SlashNamesAndArgumentReaders)
{
    // slashCommand turns a command's name into its slash name, lower-casing it and putting hyphens
    // for spaces.
    EXPECT_EQ(slashCommand(QStringLiteral("Fix My Grammar")), QStringLiteral("/fix-my-grammar"));
    // normalizedSlashCommand takes what a caller typed: it trims and puts the missing slash in
    // front. Spaces inside are left alone, which is why the edit test further down sees "/fix
    // grammar" in its error.
    EXPECT_EQ(normalizedSlashCommand(QStringLiteral("fix-grammar")), QStringLiteral("/fix-grammar"));
    EXPECT_EQ(normalizedSlashCommand(QStringLiteral(" /fix-grammar ")), QStringLiteral("/fix-grammar"));
    EXPECT_EQ(normalizedSlashCommand(QStringLiteral("   ")), std::nullopt);
    EXPECT_EQ(normalizedSlashCommand(std::nullopt), std::nullopt);

    // One object with each kind of value the readers must tell apart: a mixed list, an empty list,
    // a list of texts, a plain text and a null.
    const QJsonObject input{{"mixed", QJsonArray{"a", 1}},
                            {"empty", QJsonArray()},
                            {"texts", QJsonArray{" a ", ""}},
                            {"text", "a"},
                            {"null", QJsonValue::Null}};
    // One item that isn't text makes the whole list count as not given. An empty list is still a
    // list, and its texts are not trimmed at this stage, as the two lines after it show.
    EXPECT_EQ(extractStringArray(input, QStringLiteral("mixed")), std::nullopt);
    EXPECT_EQ(extractStringArray(input, QStringLiteral("empty")), QStringList());
    EXPECT_EQ(extractStringArray(input, QStringLiteral("texts")), (QStringList{QStringLiteral(" a "), QString()}));
    EXPECT_EQ(extractStringArray(input, QStringLiteral("text")), std::nullopt);
    // Fields are read from objects only; "0" does not reach into an array as an index.
    EXPECT_EQ(extractStringArray(QJsonArray{"a"}, QStringLiteral("0")), std::nullopt);

    // A null counts as given. The edit cases below rest on this difference: a null temperature
    // removes the stored one, while a missing temperature leaves it alone.
    EXPECT_TRUE(containsKey(input, QStringLiteral("null")));
    EXPECT_FALSE(containsKey(input, QStringLiteral("missing")));
    EXPECT_FALSE(containsKey(QJsonValue(QStringLiteral("null")), QStringLiteral("null")));

    EXPECT_EQ(requiredString(QJsonObject{{"name", "  Tidy \n"}}, QStringLiteral("name"), QStringLiteral("name")),
              QStringLiteral("Tidy"));
    // A missing field, a blank one, a number and an input that isn't an object all give the same
    // error. It names the label passed as the third argument, not the key.
    for (const QJsonValue& input : {QJsonValue(QJsonObject()), QJsonValue(QJsonObject{{"name", " \t"}}),
                                    QJsonValue(QJsonObject{{"name", 4}}), QJsonValue(QStringLiteral("name"))})
        EXPECT_EQ(thrownBy([&] { requiredString(input, QStringLiteral("name"), QStringLiteral("the label")); }),
                  QStringLiteral("Missing required field 'the label'."));
}

TEST(CommandToolRules, ProvidersByDisplayNameAndToolNamesByTheKnownOnes)
{
    // Ids are compared below rather than names, so a match can't be mistaken for an echo of the
    // text asked for.
    const ProviderConfig work(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("m"));
    const ProviderConfig local(ProviderType::ollama, QStringLiteral("local"), QStringLiteral("m"));
    EXPECT_EQ(providerNamed({local, work}, QStringLiteral("work gpt")).id, work.id);
    const ProviderConfig cafe(ProviderType::openai, QStringLiteral("Caf\u00e9"), QStringLiteral("m"));
    // The saved name holds é as one character, the name asked for an E followed by a combining
    // accent. They have to match as the same text, beyond the difference in case.
    EXPECT_EQ(providerNamed({local, cafe}, QStringLiteral("CAFE\u0301")).id, cafe.id);
    EXPECT_EQ(thrownBy([&] { providerNamed({work, local}, QStringLiteral("Home")); }),
              QStringLiteral("Unknown provider 'Home'. Available providers: Work GPT, local."));
    // With no providers there is nothing to list, so the sentence after the first one changes
    // instead of ending in an empty list.
    EXPECT_EQ(thrownBy([&] { providerNamed({}, QStringLiteral("Home")); }),
              QStringLiteral("Unknown provider 'Home'. No providers are saved."));

    // The unknown names keep the order they were asked in (b before a), while the available ones
    // are sorted by code point: Zulu, echo, shell. The known name "echo" is left out of the first
    // part.
    EXPECT_EQ(thrownBy([] {
                  checkToolNames({QStringLiteral("b"), QStringLiteral("echo"), QStringLiteral("a")},
                                 {QStringLiteral("shell"), QStringLiteral("echo"), QStringLiteral("Zulu")});
              }),
              QStringLiteral("Unknown tool names: b, a. Available tools: Zulu, echo, shell."));
    EXPECT_EQ(thrownBy([] { checkToolNames({QStringLiteral("x")}, {}); }),
              QStringLiteral("Unknown tool names: x. No tools are currently available."));
    // A list with only known names passes without a throw, which thrownBy reports as an empty
    // string.
    EXPECT_TRUE(thrownBy([] { checkToolNames({QStringLiteral("echo")}, {QStringLiteral("echo")}); }).isEmpty());
}

// ---------------------------------------------------------------------------
// The tools themselves.

class CommandAuthoringTools : public ::testing::Test {
protected:
    // Each test gets its own settings file, store and manager. The registry's tools work on this
    // store and this manager, so a test can change either behind the tools' back and look at what
    // a call did to them.
    void SetUp() override
    {
        settingsFile = dir.filePath(QStringLiteral("kelm.conf"));
        registry = std::make_unique<SystemToolManager>(settingsFile);
        registry->setModelContainer(store.get());
        registry->setMCPManager(&mcp);
        mcp.setTimeLimit(std::chrono::seconds(20));
    }

    // Looks the tool up by name on each call. A name that isn't registered throws with that name
    // in the message, so the test fails there instead of calling a wrong tool.
    const llm::Tool& tool(const QString& name) const
    {
        for (const SystemToolDefinition& definition : registry->definitions()) {
            if (definition.name == name)
                return definition.tool;
        }
        throw std::runtime_error("no tool " + name.toStdString());
    }

    // `input` is a copy, so the case's own object stays without the added reason. Tests that use
    // callTool directly send no reason at all, and the errors they expect don't mention one.
    QJsonValue create(QJsonObject input)
    {
        input.insert(QStringLiteral("reason"), QStringLiteral("the user asked"));
        return callTool(tool(QStringLiteral("create_command")), input);
    }
    QJsonValue edit(QJsonObject input)
    {
        input.insert(QStringLiteral("reason"), QStringLiteral("the user asked"));
        return callTool(tool(QStringLiteral("edit_command")), input);
    }

    QList<Command> commands() const { return store->fetchCommands(); }
    // The count is only an EXPECT, so the test goes on after a failure. value(0) then gives a
    // default command for an empty list, where at(0) would be out of range.
    Command onlyCommand() const
    {
        const QList<Command> all = commands();
        EXPECT_EQ(all.size(), 1);
        return all.value(0);
    }
    MCPServerConfig storedServer(const QUuid& id) const { return store->fetchMCPServerConfig(id).value(); }
    // Asks the settings rather than the registry, as one text that tests compare before and after
    // a call. It is empty while nothing has been stored under the key.
    QString storedSwitches() const
    {
        return QSettings(settingsFile, QSettings::IniFormat).value(QLatin1String(SystemToolManager::toolStatesKey)).toString();
    }

    // Writes to the store directly, past the tools' rules. That lets tests set up what
    // create_command would not save, such as "Notes" beside "notes", or a tool list naming a tool
    // nobody offers.
    Command saveCommand(const QString& name, const std::function<void(Command&)>& change = {})
    {
        // The "stored values again" edit case repeats this prompt word for word for the name
        // "Base", so the two have to be changed together.
        Command command(name, QStringLiteral("Do %1 with {{selectedText}}").arg(name), OutputMode::showInChat);
        if (change)
            change(command);
        EXPECT_TRUE(store->save(command));
        return command;
    }

    // A configured test server, stored and known to the manager.
    MCPServerConfig addServer(const QString& name, bool enabled = true, QMap<QString, bool> switches = {})
    {
        MCPServerConfig server(name, MCPServerType::local, mcptest::testServer());
        server.isEnabled = enabled;
        // Without switches the server's toolStatesData stays unset, which a later test checks to
        // see that a server was left alone.
        if (!switches.isEmpty())
            server.setToolStates(switches);
        EXPECT_TRUE(store->save(server));
        // The manager is handed the full stored list, so servers added earlier stay known to it.
        mcp.setServerConfigs(store->fetchMCPServerConfigs());
        return server;
    }
    // Starts the server's child process and waits for the attempt to end. ASSERT_TRUE leaves this
    // helper only: the failure is recorded and the calling test carries on.
    void connectForReal(const MCPServerConfig& server)
    {
        mcptest::await(mcp.connectServer(server));
        ASSERT_TRUE(mcp.connectionStatus(server.id).value_or(MCPConnectionStatus::disconnected()).isConnected());
    }
    // A server the manager has no status for reads as error here, whereas connectForReal takes it
    // as disconnected. Neither counts as connected.
    MCPConnectionStatus::State state(const MCPServerConfig& server) const
    {
        return mcp.connectionStatus(server.id).value_or(MCPConnectionStatus::error(QStringLiteral("none"))).state;
    }

    // Members are destroyed from the last one up: the registry goes first, then the manager and
    // the store it was given, and the temporary folder last. Keep the registry below the two it
    // points to.
    QTemporaryDir dir;
    QString settingsFile;
    executortest::TempStore store;
    MCPManager mcp;
    std::unique_ptr<SystemToolManager> registry;
};

TEST_F(CommandAuthoringTools, AMinimalCallSavesAChatCommandWithoutTools)
{
    // The spy has to exist before the call, since the signal is counted while create_command runs.
    QSignalSpy saved(store.get(), &ModelStore::commandsChanged);
    // Both texts carry outer spaces or line breaks, and the checks below expect them trimmed. The
    // placeholder inside the prompt stays as written.
    const QJsonValue result = create({{"name", "  Tidy Up "}, {"prompt", "\n Tidy {{selectedText}}  "}});

    const Command command = onlyCommand();
    EXPECT_EQ(saved.count(), 1) << "views hear of the new command at once";
    EXPECT_EQ(command.name, QStringLiteral("Tidy Up"));
    EXPECT_EQ(command.prompt, QStringLiteral("Tidy {{selectedText}}"));
    EXPECT_EQ(command.outputMode, OutputMode::showInChat);
    EXPECT_FALSE(command.toolsEnabled);
    // No list is nullopt, not an empty text. The reply keeps the same difference by giving null
    // for it.
    EXPECT_EQ(command.enabledToolNames, std::nullopt);
    EXPECT_EQ(command.hotkeyIdentifier, std::nullopt);
    EXPECT_EQ(command.icon, std::nullopt);
    EXPECT_EQ(command.temperature, std::nullopt);

    // The whole reply is compared, so a key added, dropped or renamed fails here. Single values
    // that are absent are null, while the lists of servers, built-in tools and warnings are there
    // but empty.
    const QJsonObject expected{
        {"status", "created"},
        {"commandID", RecordIdentity::uuidText(command.id)},
        {"name", "Tidy Up"},
        {"slashCommand", "/tidy-up"},
        {"outputMode", "Show in Chat"},
        {"providerName", QJsonValue::Null},
        {"toolsEnabled", false},
        {"enabledToolNames", QJsonValue::Null},
        {"enabledSystemToolNames", QJsonArray()},
        {"linkedMCPServers", QJsonArray()},
        {"warnings", QJsonArray()},
    };
    EXPECT_EQ(result, QJsonValue(expected)) << compact(result).toStdString();
}

// An option of the wrong JSON kind is passed over rather than refused, so each of these calls must
// save a command. Each case then looks at the saved command, the reply or both.
TEST_F(CommandAuthoringTools, OptionsAreReadOnlyFromTheirOwnJsonKinds)
{
    const ProviderConfig work(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("gpt"));
    ASSERT_TRUE(store->save(work));

    struct Case {
        const char* what;
        QJsonObject input;
        std::function<void(const Command&, const QJsonObject&)> check;
    };
    const QList<Case> cases{
        {"a short output mode", {{"outputMode", "background"}},
         [](const Command& c, const QJsonObject& r) {
             EXPECT_EQ(c.outputMode, OutputMode::runInBackground);
             EXPECT_EQ(r["outputMode"], QStringLiteral("Run in Background"));
         }},
        {"a number as output mode counts as none", {{"outputMode", 3}},
         [](const Command& c, const QJsonObject&) { EXPECT_EQ(c.outputMode, OutputMode::showInChat); }},
        {"a temperature given as text is ignored", {{"temperature", "0.7"}},
         [](const Command& c, const QJsonObject&) { EXPECT_EQ(c.temperature, std::nullopt); }},
        {"integers are truncated, numbers kept, no range checked",
         {{"maxOutputTokens", 1024.9}, {"topK", -3.7}, {"topP", 1.5}, {"temperature", 0},
          {"frequencyPenalty", -0.25}, {"presencePenalty", 9}},
         [](const Command& c, const QJsonObject&) {
             // Truncated toward zero: 1024.9 gives 1024, and -3.7 gives -3 where rounding down
             // would give -4. The values after it are kept outside their usual ranges as well.
             EXPECT_EQ(c.maxOutputTokens, 1024);
             EXPECT_EQ(c.topK, -3);
             EXPECT_EQ(c.topP, 1.5);
             // Zero is a value of its own and must not be read as "not given".
             EXPECT_EQ(c.temperature, 0.0);
             EXPECT_EQ(c.frequencyPenalty, -0.25);
             EXPECT_EQ(c.presencePenalty, 9.0);
         }},
        {"an icon is trimmed, a blank one is none", {{"icon", "  star.fill "}},
         [](const Command& c, const QJsonObject&) { EXPECT_EQ(c.icon, QStringLiteral("star.fill")); }},
        {"a blank icon", {{"icon", "  "}},
         [](const Command& c, const QJsonObject&) { EXPECT_EQ(c.icon, std::nullopt); }},
        {"a provider pinned by its name in any case", {{"providerName", " work gpt "}},
         [&](const Command& c, const QJsonObject& r) {
             // " work gpt " is trimmed and matched without regard to case. The command stores the
             // provider's id, and the reply shows the name as it was saved.
             EXPECT_EQ(c.providerConfigID, work.id);
             EXPECT_EQ(r["providerName"], QStringLiteral("Work GPT"));
         }},
        {"tools on without names: every switched-on tool, with a warning", {{"toolsEnabled", true}},
         [](const Command& c, const QJsonObject& r) {
             // Tools on without a list keeps enabledToolNames unset and doesn't store today's
             // tools by name. The warning tells the model so.
             EXPECT_TRUE(c.toolsEnabled);
             EXPECT_EQ(c.enabledToolNames, std::nullopt);
             EXPECT_EQ(strings(r["warnings"]), QStringList{noSpecificToolsWarning});
         }},
        {"a list holding a non-text is ignored as a whole", {{"enabledToolNames", QJsonArray{"shell", 5}}},
         [](const Command& c, const QJsonObject& r) {
             // Because the list is ignored, it doesn't switch the command's tools on either, as a
             // proper list of names would.
             EXPECT_FALSE(c.toolsEnabled);
             EXPECT_EQ(r["enabledToolNames"], QJsonValue(QJsonValue::Null));
         }},
        {"an empty list with tools off is no conflict", {{"enabledToolNames", QJsonArray()}, {"toolsEnabled", false}},
         [](const Command& c, const QJsonObject&) { EXPECT_FALSE(c.toolsEnabled); }},
    };
    // The commands of earlier cases stay in the store. Each case therefore finds its own by the id
    // in the reply, not by onlyCommand().
    for (const Case& c : cases) {
        QJsonObject input = c.input;
        input.insert(QStringLiteral("name"), QString::fromLatin1(c.what));
        input.insert(QStringLiteral("prompt"), QStringLiteral("p"));
        const QJsonValue result = create(input);
        // A refused call answers with a text, and the keys read below would then be undefined.
        // Stopping here prints that text instead.
        ASSERT_TRUE(result.isObject()) << c.what << ": " << compact(result).toStdString();
        const std::optional<Command> saved = store->fetchCommand(QUuid(result[QStringLiteral("commandID")].toString()));
        ASSERT_TRUE(saved) << c.what;
        // Set before the check runs, so a failure inside the lambda is reported with the name of
        // its case.
        SCOPED_TRACE(c.what);
        c.check(*saved, result.toObject());
    }
}

TEST_F(CommandAuthoringTools, AToolListNeverSwitchesAToolOnForOtherChats)
{
    // Taken before the call as a whole text, so a change to the switch of a tool not named here
    // would show as well.
    const QString switchesBefore = storedSwitches();
    QSignalSpy switched(registry.get(), &SystemToolManager::toolStatesChanged);

    // "shell" is given twice, once with a space. The command stores the list trimmed, without the
    // repeat and sorted, as one text: "create_command,file_write,shell".
    const QJsonValue result = create({{"name", "Clean Up"},
                                      {"prompt", "Run the cleanup"},
                                      {"enabledToolNames", QJsonArray{" shell", "create_command", "shell", "file_write"}}});
    const Command command = onlyCommand();
    EXPECT_TRUE(command.toolsEnabled) << "names given turn the command's tools on";
    EXPECT_EQ(command.enabledToolNames, QStringLiteral("create_command,file_write,shell"));
    EXPECT_EQ(strings(result[QStringLiteral("enabledToolNames")]),
              (QStringList{QStringLiteral("create_command"), QStringLiteral("file_write"), QStringLiteral("shell")}));
    EXPECT_EQ(strings(result[QStringLiteral("enabledSystemToolNames")]),
              (QStringList{QStringLiteral("create_command"), QStringLiteral("file_write"), QStringLiteral("shell")}));
    // The model is told which of them other chats don't get.
    EXPECT_EQ(strings(result[QStringLiteral("warnings")]),
              QStringList{QStringLiteral("These built-in tools are switched off in Kelm's tool settings and stay off "
                                         "for other chats; this command can still use them: file_write, shell.")});

    // Switches are looked at in three ways: the change signal, the stored settings and the
    // registry's own answers. create_command is missing from the warning above because it was on
    // already.
    EXPECT_EQ(switched.count(), 0);
    EXPECT_EQ(storedSwitches(), switchesBefore);
    EXPECT_FALSE(registry->isEnabled(QStringLiteral("shell")));
    // nullopt stands for a request without a command's policy, as from another chat, and shell
    // must not be offered to it.
    EXPECT_FALSE(registry->activeTools(std::nullopt).contains(QStringLiteral("shell")));
    // The command itself is offered them.
    const llm::ToolMap offered = registry->activeTools(ToolExecutionPolicy::fromCommand(&command));
    // The same registry answers differently under the command's policy: all three tools, including
    // the two that are switched off.
    EXPECT_EQ(QStringList(offered.keys()),
              (QStringList{QStringLiteral("create_command"), QStringLiteral("file_write"), QStringLiteral("shell")}));
}

TEST_F(CommandAuthoringTools, RejectedCallsSayWhyAndChangeNothing)
{
    ASSERT_TRUE(store->save(ProviderConfig(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("m"))));
    ASSERT_TRUE(store->save(ProviderConfig(ProviderType::anthropic, QStringLiteral("Claude"), QStringLiteral("m"))));
    // The tool starts switched off, so a call that turned it on before finding the unknown name
    // beside it would leave a trace.
    const MCPServerConfig files = addServer(QStringLiteral("Files"), true, {{QStringLiteral("read_file"), false}});
    // Gives the manager the server's tool list directly, so no child process is needed for the
    // name to be known.
    mcp.setServerTools(files.id, {{QStringLiteral("read_file"), executortest::recordingTool(QStringLiteral("read"))}});

    // The expected list is put together from the registry and the one MCP tool, then sorted as the
    // error sorts it. A new built-in tool therefore needs no change here.
    QStringList known = registry->allToolNames();
    known.append(QStringLiteral("read_file"));
    std::sort(known.begin(), known.end());
    const QString switchesBefore = storedSwitches();

    struct Case {
        QJsonObject input;
        QString error;
    };
    // Most rows give an otherwise valid name and prompt, so the one wrong field is what decides
    // the error. The last row mixes two known names with one unknown: only rm_rf is named, yet the
    // whole call is refused.
    const QList<Case> cases{
        {{{"prompt", "p"}}, "Missing required field 'name'."},
        {{{"name", 5}, {"prompt", "p"}}, "Missing required field 'name'."},
        {{{"name", "n"}, {"prompt", " \n "}}, "Missing required field 'prompt'."},
        {{{"name", "n"}, {"prompt", "p"}, {"outputMode", "paste"}},
         "Invalid outputMode 'paste'. Allowed values: Replace Selected Text, Show in Chat, Run in Background."},
        {{{"name", "n"}, {"prompt", "p"}, {"toolsEnabled", false}, {"enabledToolNames", QJsonArray{"shell"}}},
         "enabledToolNames requires toolsEnabled to be true."},
        {{{"name", "n"}, {"prompt", "p"}, {"providerName", "Home"}},
         "Unknown provider 'Home'. Available providers: Claude, Work GPT."},
        {{{"name", "n"}, {"prompt", "p"}, {"enabledToolNames", QJsonArray{"read_file", "shell", "rm_rf"}}},
         "Unknown tool names: rm_rf. Available tools: " + known.join(QStringLiteral(", ")) + "."},
    };
    // The cases share one store, so a command saved by one of them would show at once in the check
    // after it.
    for (const Case& c : cases) {
        EXPECT_EQ(create(c.input), QJsonValue("Error: " + c.error)) << compact(c.input).toStdString();
        EXPECT_TRUE(commands().isEmpty());
    }
    // Neither the server's switch for read_file nor the built-in ones moved, although both kinds
    // were named in the last case.
    EXPECT_EQ(storedServer(files.id).toolStates().value(QStringLiteral("read_file")), false);
    EXPECT_EQ(storedSwitches(), switchesBefore);

    // Without an MCP manager no MCP tool is known.
    registry->setMCPManager(nullptr);
    EXPECT_THAT(compact(create({{"name", "n"}, {"prompt", "p"}, {"enabledToolNames", QJsonArray{"read_file"}}})).toStdString(),
                HasSubstr("Error: Unknown tool names: read_file. Available tools: "));

    // Without a store every call fails the same way, whatever it holds.
    SystemToolManager storeless(dir.filePath(QStringLiteral("other.conf")));
    // Looked up by hand, because tool() searches the fixture's registry, which has a store.
    const llm::Tool* createTool = nullptr;
    for (const SystemToolDefinition& definition : storeless.definitions())
        if (definition.name == QLatin1String("create_command"))
            createTool = &definition.tool;
    ASSERT_TRUE(createTool);
    // The store is checked before the arguments. Even an input that isn't an object gets the
    // storage message and not "Missing required field".
    EXPECT_EQ(callTool(*createTool, QJsonObject{{"name", "n"}, {"prompt", "p"}}),
              QJsonValue(QStringLiteral("Error: Command storage is unavailable right now.")));
    EXPECT_EQ(callTool(*createTool, QJsonValue(QStringLiteral("not an object"))),
              QJsonValue(QStringLiteral("Error: Command storage is unavailable right now.")));
}

// The tool version of the naming rule above: the names in use come from the store, and the reply
// has to report each change of name as a warning.
TEST_F(CommandAuthoringTools, ANewNameNeverTakesASavedSlashName)
{
    for (const char* name : {"Summarize", "Summarize 2", "Notes", "Fix Grammar"})
        saveCommand(QString::fromLatin1(name));
    struct Case {
        const char* asked;
        const char* saved;
    };
    // The order matters, since each round saves a command. The first "Summarize" takes 3, so the
    // second one finds 3 in use and gets 4.
    for (const Case& c : {Case{"Summarize", "Summarize 3"}, Case{"notes", "notes 2"},
                          Case{"fix-grammar", "fix-grammar 2"}, Case{"Summarize", "Summarize 4"},
                          Case{"Grammar", "Grammar"}}) {
        const QJsonValue result = create({{"name", c.asked}, {"prompt", "p"}});
        EXPECT_EQ(result[QStringLiteral("name")], QString::fromLatin1(c.saved)) << compact(result).toStdString();
        const QStringList warnings = strings(result[QStringLiteral("warnings")]);
        // Wrapped so that the characters are compared; == on two const char pointers would compare
        // addresses.
        if (QLatin1String(c.asked) == QLatin1String(c.saved))
            EXPECT_TRUE(warnings.isEmpty());
        else
            EXPECT_EQ(warnings, QStringList{renameWarning(QString::fromLatin1(c.asked), QString::fromLatin1(c.saved))});
    }
    // Four saved by hand and five by the calls: a clash adds a command under a new name and
    // replaces none.
    EXPECT_EQ(commands().size(), 9);
}

// Three servers offer "echo": one connected with the tool switched off, one
// whose process died (error), one switched off by the user.
TEST_F(CommandAuthoringTools, McpToolsLinkTheirServersAndConnectOnlyEnabledOnesNotConnected)
{
    // Two tools are switched off on this server, so that naming one of them shows whether the
    // other is left alone.
    const MCPServerConfig live = addServer(QStringLiteral("live"), true, {{QStringLiteral("echo"), false},
                                                                          {QStringLiteral("add"), false}});
    const MCPServerConfig crashed = addServer(QStringLiteral("Crashed"));
    const MCPServerConfig off = addServer(QStringLiteral("Off"), /*enabled*/ false);
    connectForReal(live);
    connectForReal(crashed);
    // This server is never started. The manager is told its tool, so that "echo" can be found on
    // it all the same.
    mcp.setServerTools(off.id, {{QStringLiteral("echo"), executortest::recordingTool(QStringLiteral("echo"))}});
    // The process ids tell the two outcomes apart: the same id means the connection was kept,
    // another id means the server was started anew.
    const qint64 livePid = mcp.serverProcessId(live.id);
    const qint64 crashedPid = mcp.serverProcessId(crashed.id);
    ::kill(pid_t(crashedPid), SIGKILL);
    // The manager notices the killed process only while the event loop runs. Without the wait the
    // call could still find this server connected and have no reason to connect it again.
    ASSERT_TRUE(mcptest::waitUntil([&] { return state(crashed) == MCPConnectionStatus::State::error; }));
    // Made after the set-up, which hands over configurations too, so that only those of the call
    // are counted.
    QSignalSpy handedOver(&mcp, &MCPManager::serverConfigsChanged);

    const QJsonValue result =
        create({{"name", "Echo"}, {"prompt", "Echo it"}, {"enabledToolNames", QJsonArray{"echo", "notify"}}});
    ASSERT_TRUE(result.isObject()) << compact(result).toStdString();

    // The switched-off tool of the live server is on now, in the store and in
    // the manager; the server was not connected again.
    EXPECT_EQ(storedServer(live.id).toolStates().value(QStringLiteral("echo")), true);
    EXPECT_EQ(storedServer(live.id).toolStates().value(QStringLiteral("add")), false) << "only the tool named";
    EXPECT_EQ(mcp.serverProcessId(live.id), livePid);
    EXPECT_GE(handedOver.count(), 1);
    // The store was checked above; this is the manager's own list, which decides what is offered
    // until the configurations are handed over again.
    const QList<MCPManager::ServerTool> liveTools = mcp.tools(live.id);
    EXPECT_TRUE(std::any_of(liveTools.begin(), liveTools.end(),
                            [](const auto& t) { return t.name == QLatin1String("echo") && t.enabled; }));
    // The crashed one was connected again, within the call.
    EXPECT_EQ(state(crashed), MCPConnectionStatus::State::connected);
    // Being connected is not enough: a new process id shows that it is not the old connection
    // still being reported.
    EXPECT_NE(mcp.serverProcessId(crashed.id), crashedPid);
    // The one the user switched off stays off and untouched.
    EXPECT_FALSE(storedServer(off.id).isEnabled);
    // Not even a switch for echo was written for this server, so the user's later enabling starts
    // from what was there before.
    EXPECT_EQ(storedServer(off.id).toolStatesData, std::nullopt);
    // No process was started for it; the id is 0 when there is none.
    EXPECT_EQ(mcp.serverProcessId(off.id), 0);

    // All three are linked, sorted by name without regard to case.
    const QJsonArray linked = result[QStringLiteral("linkedMCPServers")].toArray();
    // By code point the order would be Crashed, Off, live, because capitals sort first. The mixed
    // case of the names is what makes this check tell the two orders apart.
    ASSERT_EQ(linked.size(), 3);
    // A local server shows its command and has null for transport and address. The remote server
    // in the next test is the other way round.
    EXPECT_EQ(linked[0].toObject(),
              (QJsonObject{{"id", RecordIdentity::uuidText(crashed.id)},
                           {"name", "Crashed"},
                           {"serverType", "local"},
                           {"transportType", QJsonValue::Null},
                           {"url", QJsonValue::Null},
                           {"command", mcptest::testServer()},
                           {"enabledToolNames", QJsonArray{"echo"}}}));
    EXPECT_EQ(linked[1][QStringLiteral("name")], QStringLiteral("live"));
    EXPECT_EQ(linked[2][QStringLiteral("name")], QStringLiteral("Off"));
    // Only built-in tools are listed under this key, so echo, which comes from the servers, is
    // left out.
    EXPECT_EQ(strings(result[QStringLiteral("enabledSystemToolNames")]), QStringList{QStringLiteral("notify")});
    // The order is part of what is compared: first the name shared by several servers, then the
    // disabled server, then the built-in tools that are off.
    EXPECT_EQ(strings(result[QStringLiteral("warnings")]),
              (QStringList{
                  QStringLiteral("MCP tool 'echo' exists on multiple servers, so it was enabled on all of them."),
                  QStringLiteral("MCP server 'Off' is disabled, so this command can't use echo until the user "
                                 "enables the server in Kelm's settings."),
                  QStringLiteral("These built-in tools are switched off in Kelm's tool settings and stay off for "
                                 "other chats; this command can still use them: notify."),
              }));

    // The command's own request now gets echo from the connected servers.
    const Command command = onlyCommand();
    EXPECT_TRUE(mcp.activeTools(ToolExecutionPolicy::fromCommand(&command)).contains(QStringLiteral("echo")));
}

TEST_F(CommandAuthoringTools, ARemoteServersAddressReachesTheModelWithoutItsSecrets)
{
    // The address carries each part that must be held back: a user with a password, a key in the
    // query and a fragment. Host, port and path are what the model should still see.
    MCPServerConfig remote(QStringLiteral("Remote"), MCPServerType::remote, std::nullopt, std::nullopt,
                           QStringLiteral("https://user:pw@mcp.example.com:8443/v1/mcp?api_key=SECRET#frag"),
                           MCPTransportType::http);
    ASSERT_TRUE(store->save(remote));
    // The tool is made known without a connection, which is enough for the command to link to this
    // server.
    mcp.setServerTools(remote.id, {{QStringLiteral("lookup"), executortest::recordingTool(QStringLiteral("lookup"))}});

    const QJsonValue result = create({{"name", "Look"}, {"prompt", "p"}, {"enabledToolNames", QJsonArray{"lookup"}}});
    const QJsonObject server = result[QStringLiteral("linkedMCPServers")][0].toObject();
    EXPECT_EQ(server[QStringLiteral("transportType")], QStringLiteral("http"));
    EXPECT_EQ(server[QStringLiteral("command")], QJsonValue(QJsonValue::Null));
    const QString url = server[QStringLiteral("url")].toString();
    // Only the beginning is fixed, so the rest may be cut off or masked. The next check then makes
    // sure that neither the key nor the password is in what is left.
    EXPECT_TRUE(url.startsWith(QStringLiteral("https://mcp.example.com:8443/v1/mcp"))) << url.toStdString();
    EXPECT_FALSE(url.contains(QStringLiteral("SECRET")) || url.contains(QStringLiteral("pw")));
}

TEST_F(CommandAuthoringTools, AFailedSaveLeavesTheStoreAsItWasAndSaysWhy)
{
    // The tool is off and its process is killed, so a call that succeeded would have to save a
    // switch and connect again. Both of these must stay undone when the save fails.
    const MCPServerConfig server = addServer(QStringLiteral("Tester"), true, {{QStringLiteral("echo"), false}});
    connectForReal(server);
    ::kill(pid_t(mcp.serverProcessId(server.id)), SIGKILL);
    ASSERT_TRUE(mcptest::waitUntil([&] { return state(server) == MCPConnectionStatus::State::error; }));
    // Another connection to the file makes every write of a server fail:
    // the command, written first in the same save, must not stay either.
    sqlite3* db = nullptr;
    // Opened with SQLite directly, because the store itself offers no way to make its next write
    // fail.
    ASSERT_EQ(sqlite3_open((store.folder() + QStringLiteral("/KelmData.sqlite")).toUtf8().constData(), &db), SQLITE_OK);
    // The trigger belongs to the database file, so it also acts on the store's own connection
    // after this one is closed. Its text is looked for in the reply below.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON MCPServerConfig BEGIN SELECT RAISE(ABORT, 'no room "
                           "for servers'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // The spies come after addServer, whose save must not be counted. Listeners may hear nothing
    // of a save that was rolled back.
    QSignalSpy serversSaved(store.get(), &ModelStore::mcpServerConfigsChanged);
    QSignalSpy commandsSaved(store.get(), &ModelStore::commandsChanged);

    const QJsonValue result = create({{"name", "Echo"}, {"prompt", "p"}, {"enabledToolNames", QJsonArray{"echo"}}});
    ASSERT_TRUE(result.isString());
    EXPECT_THAT(result.toString().toStdString(), testing::StartsWith("Error: "));
    // The database's own reason has to reach the model, not just the fact that saving failed.
    EXPECT_THAT(result.toString().toStdString(), HasSubstr("no room for servers"));
    EXPECT_TRUE(commands().isEmpty());
    // The server's switch, changed in the same save, is not stored either.
    EXPECT_EQ(storedServer(server.id).toolStates().value(QStringLiteral("echo")), false);
    EXPECT_EQ(serversSaved.count(), 0);
    EXPECT_EQ(commandsSaved.count(), 0);
    EXPECT_EQ(state(server), MCPConnectionStatus::State::error) << "nothing is connected for a command not saved";
}

// ---------------------------------------------------------------------------
// edit_command.

TEST_F(CommandAuthoringTools, EditsThatCanNotBeMadeSayWhyAndChangeNothing)
{
    // With an empty store the error has its own ending instead of an empty list of commands.
    const QJsonValue noCommands = edit({{"name", "Notes"}, {"prompt", "p"}});
    EXPECT_EQ(noCommands, QJsonValue(QStringLiteral("Error: No command matched name 'Notes'. No reusable commands are saved.")));

    const Command grammar = saveCommand(QStringLiteral("Fix Grammar"));
    saveCommand(QStringLiteral("Notes"));
    saveCommand(QStringLiteral("notes")); // made elsewhere (an import, the editor)
    ASSERT_TRUE(store->save(ProviderConfig(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("m"))));
    // Taken before the cases and compared field by field at the end, so a change kept by a
    // rejected edit shows up.
    const QList<Command> before = commands();
    const QString id = RecordIdentity::uuidText(grammar.id);
    const QString available = QStringLiteral("Available commands: Fix Grammar, Notes, notes.");

    // One rule differs from create_command. There an empty enabledToolNames with toolsEnabled
    // false was accepted; here the list counts as given even when empty, since it would clear the
    // stored one, and the pair is refused.
    struct Case {
        QJsonValue input;
        QString error;
    };
    // The rows also fix the order of the checks. A selector is asked for first, then a change, and
    // only then is the command looked up: "Nothing Like It" without a change is told about the
    // missing change. A field of the wrong kind can count as nothing ("yes" for toolsEnabled) or
    // as an empty value (a null newName).
    const QList<Case> cases{
        {QJsonObject(), "Provide commandID, name, or slashCommand to identify which command to edit."},
        {QJsonObject{{"name", "  "}, {"commandID", 7}, {"prompt", "p"}},
         "Provide commandID, name, or slashCommand to identify which command to edit."},
        {QJsonObject{{"name", "Fix Grammar"}}, "No command changes were provided."},
        {QJsonObject{{"name", "Nothing Like It"}}, "No command changes were provided."},
        {QJsonObject{{"name", "Notes"}, {"toolsEnabled", "yes"}, {"clearIcon", false}},
         "No command changes were provided."},
        {QJsonObject{{"name", "Notes"}, {"newName", " "}}, "newName cannot be empty."},
        {QJsonObject{{"name", "Notes"}, {"newName", QJsonValue::Null}}, "newName cannot be empty."},
        {QJsonObject{{"name", "Notes"}, {"prompt", 3}}, "prompt cannot be empty."},
        {QJsonObject{{"name", "Notes"}, {"outputMode", "paste"}},
         "Invalid outputMode 'paste'. Allowed values: Replace Selected Text, Show in Chat, Run in Background."},
        {QJsonObject{{"name", "Notes"}, {"icon", "star"}, {"clearIcon", true}}, "Use either icon or clearIcon, not both."},
        {QJsonObject{{"name", "Notes"}, {"providerName", ""}, {"clearProvider", true}},
         "Use either providerName or clearProvider, not both."},
        {QJsonObject{{"name", "Notes"}, {"toolsEnabled", false}, {"enabledToolNames", QJsonArray()}},
         "enabledToolNames requires toolsEnabled to be true."},
        {QJsonObject{{"name", "Summary"}, {"prompt", "p"}}, "No command matched name 'Summary'. " + available},
        {QJsonObject{{"slashCommand", "fix grammar"}, {"prompt", "p"}},
         "No command matched slashCommand '/fix grammar'. " + available},
        // Every selector given must hold; only the first is named.
        {QJsonObject{{"commandID", id.toLower()}, {"name", "Notes"}, {"prompt", "p"}},
         "No command matched commandID '" + id.toLower() + "'. " + available},
        {QJsonObject{{"name", "notes"}, {"prompt", "p"}},
         "Multiple commands matched that selector: Notes, notes. Use commandID for an exact match."},
        {QJsonObject{{"name", "Fix Grammar"}, {"enabledToolNames", QJsonArray{"shell", "nope"}}},
         QStringLiteral("Unknown tool names: nope. Available tools: %1.").arg(registry->allToolNames().join(", "))},
        // Applied in memory before the provider is looked up: nothing is kept.
        {QJsonObject{{"name", "Fix Grammar"}, {"newName", "Grammar"}, {"providerName", "Home"}},
         "Unknown provider 'Home'. Available providers: Work GPT."},
    };
    // One spy for all the cases: a single save by one of them is enough to fail the count.
    QSignalSpy saved(store.get(), &ModelStore::commandsChanged);
    // Called without edit(), so the inputs reach the tool as written, with the first one truly
    // empty.
    for (const Case& c : cases)
        EXPECT_EQ(callTool(tool(QStringLiteral("edit_command")), c.input), QJsonValue("Error: " + c.error))
            << compact(c.input).toStdString();
    EXPECT_EQ(saved.count(), 0);
    const QList<Command> after = commands();
    ASSERT_EQ(after.size(), before.size());
    // Both lists come from the same fetch, so they can be compared by position once their lengths
    // agree.
    for (int i = 0; i < after.size(); ++i)
        EXPECT_TRUE(after[i].hasSameFields(before[i])) << after[i].name.toStdString();
}

// Each selector must lead to the same command, told by the id in the reply. A second command is
// saved so that a match on the wrong one is possible.
TEST_F(CommandAuthoringTools, EditFindsTheCommandByIdNameOrSlashNameInAnyCase)
{
    const Command grammar = saveCommand(QStringLiteral("Fix Grammar"));
    saveCommand(QStringLiteral("Summarize"));
    // The last row gives two selectors for the same command, which is allowed as long as both
    // hold. The rejected edits above have the opposite case, an id and a name of different
    // commands.
    const QList<QJsonObject> selectors{
        {{"slashCommand", "fix-grammar"}},
        {{"slashCommand", "/fix-grammar"}},
        {{"slashCommand", " /FIX-GRAMMAR "}},
        {{"name", "fix grammar"}},
        {{"commandID", RecordIdentity::uuidText(grammar.id).toLower()}},
        {{"commandID", RecordIdentity::uuidText(grammar.id)}, {"slashCommand", "/fix-grammar"}},
    };
    int round = 0;
    for (QJsonObject input : selectors) {
        // A new prompt each round, so that the text left by the round before can't pass for a
        // successful edit.
        const QString prompt = QStringLiteral("Prompt %1").arg(++round);
        input.insert(QStringLiteral("prompt"), prompt);
        const QJsonValue result = edit(input);
        EXPECT_EQ(result[QStringLiteral("commandID")], RecordIdentity::uuidText(grammar.id)) << compact(input).toStdString();
        EXPECT_EQ(store->fetchCommand(grammar.id)->prompt, prompt);
    }

    // A name or slash name whose accent the model wrote as a combining mark.
    const Command resume = saveCommand(QStringLiteral("R\u00e9sum\u00e9 It"));
    // The name is saved with é as one character, while the selectors write e and a combining
    // accent. The slash name has to be found the same way, in capitals too.
    for (const QJsonObject& selector : {QJsonObject{{"name", "re\u0301sume\u0301 it"}},
                                        QJsonObject{{"slashCommand", "/RE\u0301SUME\u0301-IT"}}}) {
        QJsonObject input = selector;
        // An edit needs at least one change, or it is refused before the command is looked up.
        input.insert(QStringLiteral("icon"), QStringLiteral("doc"));
        const QJsonValue result = edit(input);
        EXPECT_EQ(result[QStringLiteral("commandID")], RecordIdentity::uuidText(resume.id)) << compact(result).toStdString();
    }
}

// Each case edits a fresh command and gives the fields that the reply must report as updated. A
// field that is given but ends up equal to the stored value must not be among them.
TEST_F(CommandAuthoringTools, AnEditChangesOnlyTheFieldsItGives)
{
    const ProviderConfig work(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("m"));
    ASSERT_TRUE(store->save(work));
    // The command every case starts from.
    auto base = [&](Command& c) {
        // Nearly every option starts with a value, so that a case which clears one, or clears one
        // too many, makes a difference that can be seen.
        c.outputMode = OutputMode::replaceText;
        c.icon = QStringLiteral("pencil");
        c.providerConfigID = work.id;
        c.temperature = 0.7;
        c.topK = 40;
        c.toolsEnabled = true;
        c.enabledToolNames = QStringLiteral("notify");
    };
    // Empty updatedFields means the call must answer "unchanged" and save nothing. Without a check
    // function the command is compared with its former self in all fields.
    struct Case {
        const char* what;
        QJsonObject input;
        std::function<void(Command&)> start; // on top of `base`
        QStringList updatedFields;
        std::function<void(const Command&)> check;
    };
    // The updated fields are listed in alphabetical order and under the names the model knows:
    // "provider" stands for the stored providerConfigID.
    const QList<Case> cases{
        {"an empty icon text clears it", {{"icon", ""}}, {}, {"icon"},
         [](const Command& c) { EXPECT_EQ(c.icon, std::nullopt); }},
        {"a non-text icon clears it too", {{"icon", 4}}, {}, {"icon"},
         [](const Command& c) { EXPECT_EQ(c.icon, std::nullopt); }},
        {"clearIcon on a command without one changes nothing", {{"clearIcon", true}},
         [](Command& c) { c.icon.reset(); }, {}, {}},
        {"icon with clearIcon false", {{"icon", " star "}, {"clearIcon", false}}, {}, {"icon"},
         [](const Command& c) { EXPECT_EQ(c.icon, QStringLiteral("star")); }},
        {"an empty provider name unpins", {{"providerName", ""}}, {}, {"provider"},
         [](const Command& c) { EXPECT_EQ(c.providerConfigID, std::nullopt); }},
        {"a provider pinned by its name in another case", {{"providerName", "work gpt"}},
         [](Command& c) { c.providerConfigID.reset(); }, {"provider"},
         [&](const Command& c) { EXPECT_EQ(c.providerConfigID, work.id); }},
        {"reset, then a new temperature", {{"resetModelOverrides", true}, {"temperature", 0.2}}, {},
         {"provider", "temperature", "topK"},
         [](const Command& c) {
             // The reset is applied before the new value of the same call: 0.7 is cleared, then
             // 0.2 is set. The provider and the 40 for topK are gone. Overrides that were empty
             // before are not reported as updated.
             EXPECT_EQ(c.providerConfigID, std::nullopt);
             EXPECT_EQ(c.temperature, 0.2);
             EXPECT_EQ(c.topK, std::nullopt);
         }},
        {"a null temperature removes it", {{"temperature", QJsonValue::Null}}, {}, {"temperature"},
         [](const Command& c) { EXPECT_EQ(c.temperature, std::nullopt); }},
        {"a temperature as text removes it", {{"temperature", "0.5"}}, {}, {"temperature"},
         [](const Command& c) { EXPECT_EQ(c.temperature, std::nullopt); }},
        {"integers truncated", {{"maxOutputTokens", 99.9}, {"topK", 40.5}}, {}, {"maxOutputTokens"},
         [](const Command& c) {
             // 99.9 becomes 99, which is new. 40.5 becomes 40, which is what the command already
             // had, so topK is not listed as updated.
             EXPECT_EQ(c.maxOutputTokens, 99);
             EXPECT_EQ(c.topK, 40);
         }},
        {"tools off drops the list", {{"toolsEnabled", false}}, {}, {"enabledToolNames", "toolsEnabled"},
         [](const Command& c) {
             // A list of names has no meaning without tools, so it goes with them and both fields
             // are reported.
             EXPECT_FALSE(c.toolsEnabled);
             EXPECT_EQ(c.enabledToolNames, std::nullopt);
         }},
        {"names given turn tools on", {{"enabledToolNames", QJsonArray{"shell"}}},
         [](Command& c) {
             c.toolsEnabled = false;
             c.enabledToolNames.reset();
         },
         {"enabledToolNames", "toolsEnabled"},
         [](const Command& c) {
             // The case starts with tools off and no list. The names alone are enough to turn
             // tools on, as in create_command.
             EXPECT_TRUE(c.toolsEnabled);
             EXPECT_EQ(c.enabledToolNames, QStringLiteral("shell"));
         }},
        {"an empty list drops the stored one", {{"enabledToolNames", QJsonArray()}, {"toolsEnabled", true}}, {},
         {"enabledToolNames"}, [](const Command& c) { EXPECT_EQ(c.enabledToolNames, std::nullopt); }},
        {"a prompt change also drops a list left on a command without tools", {{"prompt", "New prompt"}},
         [](Command& c) { c.toolsEnabled = false; }, {"enabledToolNames", "prompt"},
         [](const Command& c) {
             // The command starts with tools off but still has "notify" stored. An edit that
             // mentions neither field tidies that up, and reports enabledToolNames along with the
             // prompt.
             EXPECT_EQ(c.prompt, QStringLiteral("New prompt"));
             EXPECT_EQ(c.enabledToolNames, std::nullopt);
         }},
        {"an empty output mode is Show in Chat", {{"outputMode", ""}}, {}, {"outputMode"},
         [](const Command& c) { EXPECT_EQ(c.outputMode, OutputMode::showInChat); }},
        {"a null output mode too", {{"outputMode", QJsonValue::Null}}, {}, {"outputMode"},
         [](const Command& c) { EXPECT_EQ(c.outputMode, OutputMode::showInChat); }},
        {"the stored values again", {{"prompt", "Do Base with {{selectedText}}"}, {"outputMode", "replace"},
                                     {"temperature", 0.7}, {"newName", "Base"}, {"enabledToolNames", QJsonArray{"notify"}}},
         {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case looks its command up as "Base", and a second one of that name would make the
        // selector match several. commands() returns its own list, so deleting while going through
        // it is fine.
        for (const Command& old : commands())
            ASSERT_TRUE(store->deleteCommand(old.id));
        // `base` runs first and the case's own start after it, so the case can take away what the
        // base has set.
        const Command before = saveCommand(QStringLiteral("Base"), [&](Command& command) {
            base(command);
            if (c.start)
                c.start(command);
        });
        // Made after the deletes and the save above, so the count holds the edit alone: 1 when
        // something changed, otherwise 0.
        QSignalSpy saved(store.get(), &ModelStore::commandsChanged);
        QJsonObject input = c.input;
        input.insert(QStringLiteral("name"), QStringLiteral("Base"));
        const QJsonValue result = edit(input);
        ASSERT_TRUE(result.isObject()) << compact(result).toStdString();
        EXPECT_EQ(strings(result[QStringLiteral("updatedFields")]), c.updatedFields);
        const bool changed = !c.updatedFields.isEmpty();
        EXPECT_EQ(result[QStringLiteral("status")], changed ? QStringLiteral("updated") : QStringLiteral("unchanged"));
        EXPECT_EQ(saved.count(), changed ? 1 : 0);
        const Command after = *store->fetchCommand(before.id);
        // The case without a check is the one that must leave the command exactly as it was.
        if (c.check)
            c.check(after);
        else
            EXPECT_TRUE(after.hasSameFields(before));
        // No case names these two fields, so the edit must carry them over from the stored
        // command.
        EXPECT_EQ(after.createdAt, before.createdAt);
        EXPECT_EQ(after.hotkeyIdentifier, before.hotkeyIdentifier);
    }
    EXPECT_FALSE(registry->isEnabled(QStringLiteral("shell"))) << "no edit switched a tool on for other chats";
    EXPECT_FALSE(registry->isEnabled(QStringLiteral("notify")));
}

// The reply shows the result, not the request: the name after a clash, the list after sorting, and
// the provider the call did not mention.
TEST_F(CommandAuthoringTools, TheEditSummaryDescribesTheCommandAfterTheCall)
{
    const ProviderConfig work(ProviderType::openai, QStringLiteral("Work GPT"), QStringLiteral("m"));
    ASSERT_TRUE(store->save(work));
    const Command summarize = saveCommand(QStringLiteral("Summarize"), [&](Command& c) {
        c.providerConfigID = work.id;
        c.hotkeyIdentifier = Command::hotkeyIdentifierFor(c.id);
    });
    saveCommand(QStringLiteral("Notes"));

    // "notes" has the same slash name as the saved "Notes", so the command becomes "notes 2" with
    // "/notes-2". It is still found under its old slash name, since the selector is read against
    // the command as it was stored.
    const QJsonValue result = edit({{"slashCommand", "/summarize"},
                                    {"newName", "notes"},
                                    {"enabledToolNames", QJsonArray{"shell", "notify"}},
                                    {"outputMode", "Run in Background"}});
    const QString warning = renameWarning(QStringLiteral("notes"), QStringLiteral("notes 2"));
    const QString switchedOff = QStringLiteral("These built-in tools are switched off in Kelm's tool settings and "
                                               "stay off for other chats; this command can still use them: notify, shell.");
    // providerName is there although the call didn't give it, while updatedFields has only the
    // four fields that changed. The warning about the new name comes before the one about the
    // tools.
    const QJsonObject expected{
        {"status", "updated"},
        {"commandID", RecordIdentity::uuidText(summarize.id)},
        {"previousName", "Summarize"},
        {"name", "notes 2"},
        {"slashCommand", "/notes-2"},
        {"outputMode", "Run in Background"},
        {"providerName", "Work GPT"},
        {"toolsEnabled", true},
        {"enabledToolNames", QJsonArray{"notify", "shell"}},
        {"enabledSystemToolNames", QJsonArray{"notify", "shell"}},
        {"linkedMCPServers", QJsonArray()},
        {"updatedFields", QJsonArray{"enabledToolNames", "name", "outputMode", "toolsEnabled"}},
        {"warnings", QJsonArray{warning, switchedOff}},
    };
    EXPECT_EQ(result, QJsonValue(expected)) << compact(result).toStdString();
    const Command after = *store->fetchCommand(summarize.id);
    EXPECT_EQ(after.hotkeyIdentifier, Command::hotkeyIdentifierFor(summarize.id)) << "its shortcut stays";

    // Renaming to its own name in another case is no clash; a provider that
    // is gone shows as none.
    ASSERT_TRUE(store->deleteProviderConfig(work.id));
    // The command's own name must not count as in use. Otherwise "NOTES 2" would clash with its
    // "notes 2" and get a number and a warning.
    const QJsonValue again = edit({{"commandID", RecordIdentity::uuidText(summarize.id)}, {"newName", "NOTES 2"}});
    EXPECT_EQ(again[QStringLiteral("name")], QStringLiteral("NOTES 2"));
    EXPECT_EQ(again[QStringLiteral("providerName")], QJsonValue(QJsonValue::Null));
    EXPECT_EQ(strings(again[QStringLiteral("warnings")]), QStringList{switchedOff}) << "the stored list is linked again";
}

// An edit also puts the servers of the command's tools in order. The two halves show it
// separately: first a switch that has to be saved, then a connection that has to be made.
TEST_F(CommandAuthoringTools, AnEditWithoutFieldChangesStillSwitchesAndConnectsWhatItsToolsNeed)
{
    const MCPServerConfig server = addServer(QStringLiteral("Tester"), true, {{QStringLiteral("echo"), false}});
    connectForReal(server);
    // Stored directly, since "gone_tool" is offered by nobody and a call that gave this list would
    // be refused.
    const Command command = saveCommand(QStringLiteral("Echo"), [](Command& c) {
        c.toolsEnabled = true;
        c.enabledToolNames = QStringLiteral("echo,gone_tool");
    });
    QSignalSpy commandsSaved(store.get(), &ModelStore::commandsChanged);
    QSignalSpy serversSaved(store.get(), &ModelStore::mcpServerConfigsChanged);

    // The prompt repeated: the server's switch for the stored tool is turned
    // on and saved, the command itself is not written.
    const QJsonValue first = edit({{"name", "Echo"}, {"prompt", command.prompt}});
    // Saving a server's switch counts as an update, even though no field of the command changed
    // and the list of updated fields is empty.
    EXPECT_EQ(first[QStringLiteral("status")], QStringLiteral("updated")) << compact(first).toStdString();
    EXPECT_EQ(strings(first[QStringLiteral("updatedFields")]), QStringList());
    EXPECT_EQ(commandsSaved.count(), 0);
    // Exactly one save of servers and none of commands: views of the commands have no reason to
    // refresh.
    EXPECT_EQ(serversSaved.count(), 1);
    EXPECT_EQ(storedServer(server.id).toolStates().value(QStringLiteral("echo")), true);
    // A stored name nothing offers any more is passed over, not refused.
    EXPECT_EQ(strings(first[QStringLiteral("enabledToolNames")]),
              (QStringList{QStringLiteral("echo"), QStringLiteral("gone_tool")}));

    // Again, once its process has died: nothing to save, but it is connected.
    ::kill(pid_t(mcp.serverProcessId(server.id)), SIGKILL);
    // As above, the death has to be noticed first, so that the second edit finds a server in need
    // of a connection.
    ASSERT_TRUE(mcptest::waitUntil([&] { return state(server) == MCPConnectionStatus::State::error; }));
    const QJsonValue second = edit({{"name", "Echo"}, {"prompt", command.prompt}});
    // Connecting again stores nothing, so the reply is "unchanged" although the call did have an
    // effect.
    EXPECT_EQ(second[QStringLiteral("status")], QStringLiteral("unchanged")) << compact(second).toStdString();
    // Still the one save from the first edit: the switch is on by now and is not written again.
    EXPECT_EQ(serversSaved.count(), 1);
    EXPECT_EQ(state(server), MCPConnectionStatus::State::connected);
    EXPECT_EQ(second[QStringLiteral("linkedMCPServers")][0][QStringLiteral("name")], QStringLiteral("Tester"));
}

} // namespace
