// The policy rules of the MCP tool registry: which MCP server tools a
// request may offer. (The built-in tools' registry has its own tests.)
#include "Features/MCP/MCPManager.h"

#include "ExecutorTestSupport.h"

#include <QJsonDocument>

using namespace executortest;

namespace {

std::optional<ToolExecutionPolicy> policy(std::optional<bool> enabled, std::optional<QString> names)
{
    return ToolExecutionPolicy(enabled, std::move(names));
}

class McpTools : public ::testing::Test {
protected:
    MCPServerConfig server(const QString& name, const QMap<QString, bool>& switches = {})
    {
        MCPServerConfig config(name, MCPServerType::local, QStringLiteral("/usr/bin/true"));
        if (!switches.isEmpty())
            config.setToolStates(switches);
        return config;
    }
    MCPManager manager;
};

TEST_F(McpTools, PerToolSwitchesOfEachServerApply)
{
    MCPServerConfig files = server(QStringLiteral("files"), {{QStringLiteral("delete_file"), false},
                                                             {QStringLiteral("read_file"), true}});
    MCPServerConfig broken = server(QStringLiteral("broken"));
    broken.toolStatesData = QByteArray("{not json");
    const QUuid unconfigured = QUuid::createUuid();
    manager.setServerConfigs({files, broken});

    manager.setServerTools(files.id, {{QStringLiteral("read_file"), recordingTool("files")},
                                      {QStringLiteral("delete_file"), recordingTool("files")},
                                      {QStringLiteral("list_dir"), recordingTool("files")}});
    manager.setServerTools(broken.id, {{QStringLiteral("search"), recordingTool("broken")}});
    manager.setServerTools(unconfigured, {{QStringLiteral("fetch"), recordingTool("none")}});

    // Switched off is left out; no entry, unreadable switches and no
    // configuration all count as on.
    const QStringList all{QStringLiteral("fetch"), QStringLiteral("list_dir"), QStringLiteral("read_file"),
                          QStringLiteral("search")};
    EXPECT_EQ(names(manager.activeTools(std::nullopt)), all);
    EXPECT_EQ(names(manager.activeTools(policy(true, std::nullopt))), all);
    EXPECT_EQ(names(manager.activeTools(policy(std::nullopt, QStringLiteral("fetch")))), all);

    // A list keeps only the listed among those the switches allow.
    EXPECT_EQ(names(manager.activeTools(policy(true, QStringLiteral("fetch,delete_file,create_command")))),
              QStringList{QStringLiteral("fetch")});
    EXPECT_TRUE(manager.activeTools(policy(true, QString())).isEmpty());
    EXPECT_TRUE(manager.activeTools(policy(false, std::nullopt)).isEmpty());

    // A server that is gone offers nothing.
    run(manager.disconnectServer(unconfigured));
    EXPECT_FALSE(manager.activeTools(std::nullopt).contains(QStringLiteral("fetch")));
}

TEST_F(McpTools, TwoServersWithOneNameGiveExactlyOneTool)
{
    MCPServerConfig a = server(QStringLiteral("a"));
    MCPServerConfig b = server(QStringLiteral("b"));
    manager.setServerConfigs({a, b});
    manager.setServerTools(a.id, {{QStringLiteral("search"), recordingTool("from a")}});
    manager.setServerTools(b.id, {{QStringLiteral("search"), recordingTool("from b")}});

    const llm::ToolMap tools = manager.activeTools(std::nullopt);
    ASSERT_EQ(tools.size(), 1);
    const QString description = tools.value(QStringLiteral("search")).description;
    EXPECT_TRUE(description == QLatin1String("from a") || description == QLatin1String("from b")) << description.toStdString();

    // When one server switches it off, the other's copy is offered.
    b.setToolStates({{QStringLiteral("search"), false}});
    manager.setServerConfigs({a, b});
    EXPECT_EQ(manager.activeTools(std::nullopt).value(QStringLiteral("search")).description, QStringLiteral("from a"));
}

} // namespace
