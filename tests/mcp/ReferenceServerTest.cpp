// The reference MCP server from npm (@modelcontextprotocol/server-everything,
// pinned in tests/mcp/peer) over stdio: connected by the manager, its tools
// called by the agent loop for a scripted model, and by kelm-mcp-cli.
#include "executor/ExecutorTestSupport.h"
#include "FakeLlmServer.h"
#include "Features/MCP/MCPManager.h"
#include "McpTestSupport.h"
#include "llm/Agent.h"
#include "llm/Provider.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

using mcptest::await;

namespace {

// Reaches one stdio server along two routes and checks that tool calls give the same kind of
// answer on both. In the first test the config built here goes to MCPManager, the manager's
// connected tools go into an llm::Agent, and FakeLlmServer plays back the model's side while
// recording each request, so the tool results are read from what the agent sent back. The second
// test leaves the manager out: it runs the command line client as a process, hands it an
// equivalent node command and reads its standard output. Both depend on the script path that
// KELM_REQUIRE_REFERENCE_SERVER supplies.
MCPServerConfig referenceConfig(const QString& script)
{
    // A bare program name: found on the PATH like a user's "npx" or "node".
    return MCPServerConfig(QStringLiteral("Everything"), MCPServerType::local, QStringLiteral("node"),
                           QStringLiteral("'%1' stdio").arg(script));
}

TEST(ReferenceServer, ConnectsAndItsToolsRoundTripThroughTheAgentLoop)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    executortest::LogCapture logs;
    MCPManager manager;
    const MCPServerConfig config = referenceConfig(script);
    manager.setServerConfigs({config});
    // The connection has to be settled before the status and the tool names are read, so the
    // reconnect is awaited to its end.
    await(manager.reconnectAll({config}));
    ASSERT_EQ(manager.connectionStatus(config.id), std::optional<MCPConnectionStatus>(MCPConnectionStatus::connected()))
        << manager.connectionStatus(config.id).value_or(MCPConnectionStatus()).errorText.toStdString();
    const QStringList names = manager.allToolNames();
    EXPECT_TRUE(names.contains(QStringLiteral("echo"))) << names.join(' ').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("get-sum"))) << names.join(' ').toStdString();

    // A scripted model calls echo and get-sum (this version's "add"), then
    // answers; the second request carries both results.
    FakeLlmServer model;
    ASSERT_TRUE(model.listen());
    // Queued responses answer the model requests in order, so this one must come before the
    // closing text. The get-sum arguments arrive as two fragments, {"a":2, and "b":3}, and neither
    // is valid JSON alone: the call works only if the agent joins them before parsing.
    model.enqueue(ScriptedResponse::sse(FakeLlmScripts::splitEvents(FakeLlmScripts::openAiToolCallStream(
        {{QStringLiteral("call_echo"), QStringLiteral("echo"), {QStringLiteral(R"({"message":"hello kelm"})")}},
         {QStringLiteral("call_sum"), QStringLiteral("get-sum"), {QStringLiteral(R"({"a":2,)"), QStringLiteral(R"("b":3})")}}}))));
    // A reply with no tool call is what ends the agent loop.
    model.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Done.")}));

    llm::ProviderSettings provider;
    provider.baseURL = model.baseUrl();
    provider.apiKey = QStringLiteral("test-key");
    llm::AgentSettings settings;
    settings.model = llm::OpenAICompatibleProvider(provider).chatModel(QStringLiteral("scripted"));
    // The policy names two of the server's tools, and the key check below fails if any other tool
    // gets through to the model.
    settings.tools = manager.activeTools(ToolExecutionPolicy(true, QStringLiteral("echo, get-sum")));
    ASSERT_EQ(settings.tools.keys(), (QStringList{QStringLiteral("echo"), QStringLiteral("get-sum")}));
    settings.toolChoice = llm::ToolChoice::Auto;
    // The script needs two steps, one for the tool calls and one for the answer, so this limit is
    // not what stops the loop.
    settings.maxSteps = 5;
    const llm::GenerateTextResult result =
        await(llm::Agent(settings).generate({llm::Message::user(QStringLiteral("Echo and add, please"))}));
    ASSERT_FALSE(result.error) << result.error->description().toStdString();
    EXPECT_EQ(result.text, QStringLiteral("Done."));

    // Exactly two requests show that both calls were answered in a single follow-up and that
    // nothing was asked after "Done."
    ASSERT_EQ(model.requests().size(), 2);
    const QJsonArray offered = model.requests().at(0).json.value(QStringLiteral("tools")).toArray();
    EXPECT_EQ(offered.size(), 2);
    // Results are keyed by call id, so the check holds whichever tool finishes first and also
    // proves that each result went back under the id of its own call.
    QMap<QString, QString> toolResults;
    for (const QJsonValue& message : model.requests().at(1).json.value(QStringLiteral("messages")).toArray()) {
        const QJsonObject m = message.toObject();
        if (m.value(QStringLiteral("role")).toString() == QLatin1String("tool"))
            toolResults.insert(m.value(QStringLiteral("tool_call_id")).toString(), m.value(QStringLiteral("content")).toString());
    }
    EXPECT_EQ(toolResults.value(QStringLiteral("call_echo")), QStringLiteral("Echo: hello kelm"));
    EXPECT_EQ(toolResults.value(QStringLiteral("call_sum")), QStringLiteral("The sum of 2 and 3 is 5."));

    // An image result reaches the model as JSON with the image in it.
    const llm::Tool image = manager.activeTools(std::nullopt).value(QStringLiteral("get-tiny-image"));
    // An unknown name yields a default-constructed tool with nothing to execute, so this stops the
    // test before an empty function is called.
    ASSERT_TRUE(image.execute);
    const QJsonValue output = await(image.execute(QJsonObject(), llm::ToolCallContext{QStringLiteral("i"), {}}));
    ASSERT_TRUE(output.isArray());
    bool hasImage = false;
    for (const QJsonValue& item : output.toArray())
        hasImage |= item.toObject().value(QStringLiteral("type")).toString() == QLatin1String("image")
                    && !item.toObject().value(QStringLiteral("data")).toString().isEmpty();
    EXPECT_TRUE(hasImage);

    await(manager.disconnectServer(config.id));
    EXPECT_EQ(manager.connectionStatus(config.id), std::optional<MCPConnectionStatus>(MCPConnectionStatus::disconnected()));
}

TEST(ReferenceServer, TheCommandLineClientListsAndCallsItsTools)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    const QString command = QStringLiteral("node '%1' stdio").arg(script);
    QProcess list;
    list.start(QStringLiteral(KELM_MCP_CLI), {QStringLiteral("--stdio"), command});
    // This also returns false when the program could not be started, so a missing client fails
    // here and not at the exit code.
    ASSERT_TRUE(list.waitForFinished(60000));
    ASSERT_EQ(list.exitCode(), 0) << list.readAllStandardError().toStdString();
    bool hasEcho = false;
    // The client prints one JSON object per line. A line that doesn't parse, such as the empty
    // piece after the last line feed, gives an empty object and simply doesn't match.
    for (const QByteArray& line : list.readAllStandardOutput().split('\n'))
        hasEcho |= QJsonDocument::fromJson(line).object().value(QStringLiteral("name")).toString() == QLatin1String("echo");
    EXPECT_TRUE(hasEcho);

    // Each run of the client is given the server command afresh, so this call relies on nothing
    // from the listing before it.
    QProcess call;
    call.start(QStringLiteral(KELM_MCP_CLI), {QStringLiteral("--stdio"), command, QStringLiteral("--call"),
                                              QStringLiteral("echo"), QStringLiteral("--args"),
                                              QStringLiteral(R"({"message":"from the cli"})")});
    ASSERT_TRUE(call.waitForFinished(60000));
    EXPECT_EQ(call.exitCode(), 0) << call.readAllStandardError().toStdString();
    EXPECT_TRUE(call.readAllStandardOutput().contains("Echo: from the cli"));
}

} // namespace
