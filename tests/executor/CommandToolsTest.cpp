// Which tools a request offers: both registries under the request's policy,
// the MCP tool winning a name clash, then narrowed to the tools a command's
// prompt names. Also the agent settings and the one-shot call settings.
#include "Features/Commands/CommandExecutor.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "ExecutorTestSupport.h"

#include <limits>

using namespace executortest;

namespace {

// Builds the command the cases vary. Leaving toolNames out keeps enabledToolNames unset, which is
// not the same as an empty list: the command then names no tools of its own and the switched-on
// ones are offered. The title "Maker" comes back in the log line that
// NarrowingIsLoggedWithTheNumbers expects, so the two have to change together.
Command command(const QString& prompt, bool toolsEnabled = true, std::optional<QString> toolNames = std::nullopt)
{
    Command c(QStringLiteral("Maker"), prompt, OutputMode::showInChat);
    c.toolsEnabled = toolsEnabled;
    c.enabledToolNames = std::move(toolNames);
    return c;
}

// Googletest builds a new fixture for each test, so tools switched on in one test don't stay on in
// the next. dir is declared before system and is therefore destroyed after it, which keeps the
// folder in place as long as the manager that was given a path inside it.
class CommandTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The real built-in tools: create_command and edit_command are on at
        // first, "say" and "shell" (like every other) off.
        system = std::make_unique<SystemToolManager>(dir.path() + QStringLiteral("/kelm.conf"));

        // The server's tools are handed to the manager directly under its id while the list of
        // configurations stays empty. Nothing is connected or started, and gatherTools is still
        // expected to offer them.
        server.id = QUuid::createUuid();
        mcp.setServerConfigs({});
        mcp.setServerTools(server.id, {{QStringLiteral("search_web"), recordingTool(QStringLiteral("mcp search_web"))},
                                       {QStringLiteral("read_file"), recordingTool(QStringLiteral("mcp read_file"))}});
    }

    // Gives a new executor on each call, wired to the fixture's two registries. A test can change
    // the registries between calls and the next gatherTools works from the changed state.
    CommandExecutor executor() { return CommandExecutor(nullptr, &mcp, system.get()); }

    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> system;
    MCPManager mcp;
    MCPServerConfig server;
};

TEST_F(CommandTools, BothRegistriesUnderThePolicyThenNarrowedByThePrompt)
{
    // The two built-in tools that start switched on plus the two MCP tools. Lists are compared
    // position by position against the keys of the tool map, so this and each expected list below
    // must be in alphabetical order.
    const QStringList everyActive{QStringLiteral("create_command"), QStringLiteral("edit_command"),
                                  QStringLiteral("read_file"), QStringLiteral("search_web")};
    struct Case {
        const char* what;
        // Absent for a free request, which has no prompt to narrow by.
        std::optional<Command> command;
        // Absent when the request brings no policy, so that the command's own tool settings
        // decide, or the registries' switches if there is no command.
        std::optional<ToolExecutionPolicy> policy;
        QStringList expected;
    };
    // Two steps decide each row: the policy makes the offer, then the prompt may shrink it. With
    // the list "say,search_web" the offer is those two; "keep saying it to the shell" contains
    // "say" inside "saying" but not "search_web", so only say is left. The word "shell" in that
    // prompt adds nothing, because it is not in the offer. If no offered name occurs in the
    // prompt, the whole offer stays.
    const QList<Case> cases{
        {"free request: every switched-on tool, nothing narrowed", std::nullopt, std::nullopt, everyActive},
        {"free request with a policy is not narrowed", std::nullopt,
         ToolExecutionPolicy(true, QStringLiteral("create_command,read_file")),
         {QStringLiteral("create_command"), QStringLiteral("read_file")}},
        {"a command without tools gets none",
         command(QStringLiteral("use create_command and read_file"), false), std::nullopt, {}},
        {"a prompt naming one tool offers only it, in any case",
         command(QStringLiteral("Please use CREATE_COMMAND for this")), std::nullopt,
         {QStringLiteral("create_command")}},
        {"a prompt naming tools of both registries",
         command(QStringLiteral("read_file, then edit_command")), std::nullopt,
         {QStringLiteral("edit_command"), QStringLiteral("read_file")}},
        {"a prompt naming no tool keeps them all", command(QStringLiteral("Summarise {{selectedText}}")),
         std::nullopt, everyActive},
        {"a plain substring counts, even inside a longer word",
         command(QStringLiteral("keep saying it to the shell"), true, QStringLiteral("say,search_web")), std::nullopt,
         {QStringLiteral("say")}},
        {"a single tool is never narrowed away",
         command(QStringLiteral("nothing named here"), true, QStringLiteral("shell")), std::nullopt,
         {QStringLiteral("shell")}},
        {"the command's list offers switched-off tools and narrows MCP ones",
         command(QStringLiteral("free text"), true, QStringLiteral("shell,search_web")), std::nullopt,
         {QStringLiteral("search_web"), QStringLiteral("shell")}},
        {"an explicit policy wins over the command's own",
         command(QStringLiteral("use create_command"), false), ToolExecutionPolicy(true, std::nullopt),
         {QStringLiteral("create_command")}},
        {"narrowing reads the command's prompt, never looks at names outside the offer",
         command(QStringLiteral("shell please"), true, QStringLiteral("create_command,edit_command")),
         std::nullopt, {QStringLiteral("create_command"), QStringLiteral("edit_command")}},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its
    // text.
    for (const Case& c : cases)
        EXPECT_EQ(names(executor().gatherTools(c.command, c.policy)), c.expected) << c.what;
}

TEST_F(CommandTools, AnMcpToolWinsANameClash)
{
    // This replaces the list set in SetUp instead of adding to it: read_file is gone from the
    // names expected below. The new list puts create_command in both registries at once.
    mcp.setServerTools(server.id, {{QStringLiteral("create_command"), recordingTool(QStringLiteral("mcp create_command"))},
                                   {QStringLiteral("search_web"), recordingTool(QStringLiteral("mcp search_web"))}});
    const llm::ToolMap tools = executor().gatherTools(std::nullopt, std::nullopt);
    // The clashing name appears once, so the names alone can't show which registry won. The
    // descriptions checked next can, because recordingTool is given a text of its own here.
    EXPECT_EQ(names(tools), (QStringList{QStringLiteral("create_command"), QStringLiteral("edit_command"),
                                         QStringLiteral("search_web")}));
    EXPECT_EQ(tools.value(QStringLiteral("create_command")).description, QStringLiteral("mcp create_command"));
    // The built-in tool without a namesake must come through untouched, so a clash replaces one
    // entry and not the whole registry.
    EXPECT_TRUE(tools.value(QStringLiteral("edit_command")).description.startsWith(QStringLiteral("Edit an existing")));

    // Without registries there are simply no tools.
    EXPECT_TRUE(CommandExecutor(nullptr, nullptr, nullptr).gatherTools(std::nullopt, std::nullopt).isEmpty());
}

TEST_F(CommandTools, NarrowingIsLoggedWithTheNumbers)
{
    // With the MCP tools removed, only built-in ones count: create_command and edit_command are on
    // from the start, and say and shell are switched on here. That makes the 4 in the expected
    // message.
    mcp.setServerTools(server.id, {});
    system->setEnabled(true, QStringLiteral("say"));
    system->setEnabled(true, QStringLiteral("shell"));
    LogCapture log;
    // The mixed case in the prompt still matches create_command. The other three names don't occur
    // in it, so 4 becomes 1.
    const llm::ToolMap tools = executor().gatherTools(command(QStringLiteral("Use Create_Command")), std::nullopt);
    EXPECT_EQ(names(tools), QStringList{QStringLiteral("create_command")});
    EXPECT_EQ(log.messages(QStringLiteral("Agent")),
              QStringList{QStringLiteral(
                  "Narrowed command tools from 4 to 1 based on explicit prompt references for command=Maker")});

    // Nothing removed, nothing logged.
    LogCapture quiet;
    // The prompt names all four offered tools, so narrowing runs but removes none. The earlier
    // capture has been checked by now, which matters because creating a second one empties the
    // list of lines they share.
    executor().gatherTools(command(QStringLiteral("create_command edit_command say shell")), std::nullopt);
    EXPECT_TRUE(quiet.messages(QStringLiteral("Agent")).isEmpty());
}

TEST(CommandExecutorSettings, StepsAndToolChoiceFollowTheOffer)
{
    // Only the settings are built from this model and no request is sent, so default provider
    // settings are enough.
    const auto model = llm::OpenAICompatibleProvider({}).chatModel(QStringLiteral("m"));
    // A single tool is enough to switch to the many-step settings, because the model must be able
    // to call it, read the result and go on.
    const llm::AgentSettings withTools =
        CommandExecutor::agentSettings(model, QStringLiteral("sys"), {{QStringLiteral("t"), recordingTool("t")}}, {});
    EXPECT_EQ(withTools.maxSteps, 100);
    EXPECT_EQ(withTools.toolChoice, llm::ToolChoice::Auto);
    EXPECT_EQ(withTools.system, QStringLiteral("sys"));

    // Without tools there is no result to feed back, so one step is the limit. The tool choice and
    // the system prompt have to stay absent, not become a default value or an empty text.
    const llm::AgentSettings without = CommandExecutor::agentSettings(model, std::nullopt, {}, {});
    EXPECT_EQ(without.maxSteps, 1);
    EXPECT_EQ(without.toolChoice, std::nullopt);
    EXPECT_TRUE(without.tools.isEmpty());
    EXPECT_EQ(without.system, std::nullopt);
}

TEST(CommandExecutorSettings, CallSettingsComeFromTheCommandUnchanged)
{
    // A request without a command leaves the temperature unset instead of filling in a number.
    EXPECT_EQ(CommandExecutor::buildCallSettings(std::nullopt).temperature, std::nullopt);

    Command c(QStringLiteral("c"), QStringLiteral("p"), OutputMode::replaceText);
    c.temperature = 7.5; // no range check
    c.maxOutputTokens = 256;
    c.topP = 0.9;
    c.topK = -3;
    c.presencePenalty = 0.25;
    // Values pass through even where they look odd, such as a temperature of 7.5 or a topK of -3.
    // Judging them is not the job of this step.
    const llm::CallSettings s = CommandExecutor::buildCallSettings(c);
    EXPECT_EQ(s.temperature, 7.5);
    EXPECT_EQ(s.maxOutputTokens, 256);
    EXPECT_EQ(s.topP, 0.9);
    EXPECT_EQ(s.topK, -3);
    EXPECT_EQ(s.presencePenalty, 0.25);
    // The command never set this one, so it must stay absent. A 0 would be a setting of its own.
    EXPECT_EQ(s.frequencyPenalty, std::nullopt);

    // A stored 64-bit value the library's int can't hold is not wrapped into
    // an unrelated (here negative) number.
    c.maxOutputTokens = qint64(5'000'000'000);
    // The lowest 64-bit value tests the other end of the range. Both are held at the nearest int:
    // 5,000,000,000 becomes 2,147,483,647 and this one becomes -2,147,483,648. Keeping just the
    // low 32 bits would give 705,032,704 and 0 instead.
    c.topK = std::numeric_limits<qint64>::min();
    const llm::CallSettings big = CommandExecutor::buildCallSettings(c);
    EXPECT_EQ(big.maxOutputTokens, std::numeric_limits<int>::max());
    EXPECT_EQ(big.topK, std::numeric_limits<int>::min());
}

TEST(CommandExecutorSettings, TheGlobalSystemPromptIsTrimmedAndBlankMeansNone)
{
    TempStore store;
    std::optional<StoreError> error;
    // A store without a settings record is a normal state: the prompt is absent and error stays
    // empty, so a caller can tell it from a failed read.
    EXPECT_EQ(CommandExecutor::fetchSystemPrompt(*store, &error), std::nullopt); // no settings record
    EXPECT_EQ(error, std::nullopt);

    AppSettings settings = AppSettings::makeDefault();
    for (const auto& [stored, expected] : QList<QPair<QString, std::optional<QString>>>{
             {QStringLiteral("  Be brief.\n\n"), QStringLiteral("Be brief.")},
             {QStringLiteral(" \n\t \r\n"), std::nullopt},
             {QString(), std::nullopt},
         }) {
        settings.globalSystemPrompt = stored;
        // Stops the test if the save fails, since the fetch below would otherwise be compared with
        // the text of an earlier round.
        ASSERT_TRUE(store->save(settings));
        // White space goes from both ends, line breaks included, so "  Be brief.\n\n" is read back
        // as "Be brief.". If nothing is left after that, the result is absent and not an empty
        // prompt.
        EXPECT_EQ(CommandExecutor::fetchSystemPrompt(*store, &error), expected) << stored.toStdString();
    }
}

} // namespace
