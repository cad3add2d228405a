// The policy rules of the two tool registries: which built-in tools and which
// MCP server tools a request may offer.
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "ExecutorTestSupport.h"

#include <QJsonDocument>
#include <QSettings>

using namespace executortest;

namespace {

std::optional<ToolExecutionPolicy> policy(std::optional<bool> enabled, std::optional<QString> names)
{
    return ToolExecutionPolicy(enabled, std::move(names));
}

class SystemTools : public ::testing::Test {
protected:
    QString settingsFile() const { return dir.path() + QStringLiteral("/kelm.conf"); }

    // Four tools: create_command and clipboard_get switched on, notes_list
    // switched off, shell_run without a switch.
    std::unique_ptr<SystemToolManager> makeManager()
    {
        auto manager = std::make_unique<SystemToolManager>(settingsFile());
        for (const char* name : {"create_command", "notes_list", "clipboard_get", "shell_run"})
            manager->registerTool(QString::fromLatin1(name), recordingTool(QString::fromLatin1(name)));
        return manager;
    }

    QTemporaryDir dir;
};

TEST_F(SystemTools, PolicyDecidesBetweenSwitchesAndTheNamedList)
{
    {
        auto setup = makeManager();
        setup->setEnabled(true, QStringLiteral("create_command"));
        setup->setEnabled(true, QStringLiteral("clipboard_get"));
        setup->setEnabled(false, QStringLiteral("notes_list"));
    }
    auto manager = makeManager(); // reads the switches saved above

    const QStringList switchedOn{QStringLiteral("clipboard_get"), QStringLiteral("create_command")};
    struct Case {
        const char* what;
        std::optional<ToolExecutionPolicy> policy;
        QStringList expected;
    };
    const QList<Case> cases{
        {"no policy: the switches", std::nullopt, switchedOn},
        {"nothing decided: the switches", policy(std::nullopt, std::nullopt), switchedOn},
        {"flag absent, list ignored", policy(std::nullopt, QStringLiteral("notes_list")), switchedOn},
        {"enabled without a list: the switches", policy(true, std::nullopt), switchedOn},
        {"enabled with a list: exactly the listed, switches ignored",
         policy(true, QStringLiteral(" notes_list ,shell_run,,unknown_mcp_tool")),
         {QStringLiteral("notes_list"), QStringLiteral("shell_run")}},
        {"names compare case-sensitively", policy(true, QStringLiteral("Notes_List")), {}},
        {"an empty list offers nothing", policy(true, QStringLiteral(" , ")), {}},
        {"disabled: nothing", policy(false, std::nullopt), {}},
        {"disabled wins over a list", policy(false, QStringLiteral("create_command")), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(manager->activeTools(c.policy)), c.expected) << c.what;
}

TEST_F(SystemTools, LogLinesNameTheirCategoryOnceAndEndInWhatTheySay)
{
    {
        auto setup = makeManager();
        setup->setEnabled(true, QStringLiteral("create_command"));
        setup->setEnabled(true, QStringLiteral("clipboard_get"));
    }
    auto manager = makeManager();
    const struct {
        std::optional<ToolExecutionPolicy> policy;
        QString line;
    } cases[] = {
        {policy(false, std::nullopt), QStringLiteral("Command has tools disabled, returning empty")},
        {policy(true, QStringLiteral("unknown_tool")), QStringLiteral("activeTools returning 0 tools")},
        {std::nullopt, QStringLiteral("activeTools returning 2 tools: clipboard_get, create_command")},
    };
    for (const auto& c : cases) {
        LogCapture log;
        manager->activeTools(c.policy);
        EXPECT_EQ(log.messages(QStringLiteral("SystemTools")), QStringList{c.line});
    }
}

TEST_F(SystemTools, SwitchesAreStoredAsOneMapAndMalformedMapsReadAsAllOff)
{
    {
        auto manager = makeManager();
        manager->setEnabled(true, QStringLiteral("shell_run"));
        manager->setEnabled(false, QStringLiteral("create_command"));
        EXPECT_TRUE(manager->isEnabled(QStringLiteral("shell_run")));
        EXPECT_FALSE(manager->isEnabled(QStringLiteral("notes_list"))); // no switch: off
    }
    {
        QSettings stored(settingsFile(), QSettings::IniFormat);
        const QVariantMap map = stored.value(QStringLiteral("systemToolStates")).toMap();
        EXPECT_EQ(map.value(QStringLiteral("shell_run")), QVariant(true));
        EXPECT_EQ(map.value(QStringLiteral("create_command")), QVariant(false));
        EXPECT_EQ(map.size(), 2);
    }
    EXPECT_EQ(names(makeManager()->activeTools(std::nullopt)), QStringList{QStringLiteral("shell_run")});

    // One value that is no boolean spoils the whole map.
    {
        QSettings stored(settingsFile(), QSettings::IniFormat);
        stored.setValue(QStringLiteral("systemToolStates"),
                        QVariantMap{{QStringLiteral("shell_run"), true}, {QStringLiteral("notes_list"), QStringLiteral("yes")}});
    }
    EXPECT_TRUE(makeManager()->activeTools(std::nullopt).isEmpty());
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
