// The MCP manager against real servers: the test server and small scripts,
// each a child process.
#include "executor/ExecutorTestSupport.h"
#include "Features/MCP/MCPManager.h"
#include "McpTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include <csignal>

using mcptest::alive;
using mcptest::await;
using mcptest::waitUntil;
using Status = MCPConnectionStatus;

namespace {

// Builds a configuration for the compiled test server. Empty arguments become nullopt, so the
// configuration holds no argument text at all. Tests steer the server with the flags they pass
// here.
MCPServerConfig testServer(const QString& name, const QString& arguments = {})
{
    return MCPServerConfig(name, MCPServerType::local, mcptest::testServer(),
                           arguments.isEmpty() ? std::nullopt : std::optional<QString>(arguments));
}

// Builds a local server out of one line of shell. Tests use it for processes that never speak the
// protocol.
MCPServerConfig script(const QString& name, const QString& shellScript)
{
    // The script lands between single quotes, which keep it one word when the arguments are split.
    // It must therefore hold no single quote itself.
    return MCPServerConfig(name, MCPServerType::local, QStringLiteral("sh"),
                           QStringLiteral("-c '%1'").arg(shellScript));
}

// Keeps the order of the list, so comparing the result checks the manager's sorting as well as its
// contents.
QStringList names(const QList<MCPManager::ServerTool>& tools)
{
    QStringList list;
    for (const auto& tool : tools)
        list << tool.name;
    return list;
}

// Runs one tool to its end and returns its result. Whatever the tool throws passes through to the
// caller, which callFailure relies on.
QJsonValue call(const llm::ToolMap& tools, const QString& name, const QJsonObject& input = {})
{
    const llm::Tool tool = tools.value(name);
    // QMap-style value() gives a default tool for an unknown name, with an empty execute. Calling
    // that would only raise a bad function call, so the missing name is reported instead.
    if (!tool.execute)
        throw std::runtime_error("no such tool: " + name.toStdString());
    return await(tool.execute(input, llm::ToolCallContext{QStringLiteral("call-1"), llm::CancelToken()}));
}

// Turns a call's exception into its text. A missing tool also ends up here as "no such tool: ...",
// so tests compare the exact text rather than just expecting some failure.
QString callFailure(const llm::ToolMap& tools, const QString& name, const QJsonObject& input = {})
{
    try {
        call(tools, name, input);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    // A call that succeeds gives this marker, so a comparison with the expected error fails with a
    // readable message.
    return QStringLiteral("(no failure)");
}

// Each test gets a fresh manager and log capture. Most tests connect a server, then compare the
// manager's status, tool lists, log lines and process ids with what the server was told to do.
class McpManager : public ::testing::Test {
protected:
    // Blocks until the attempt has ended, whether it worked or not. A failed connection shows in
    // the status and not as an exception, so tests check status() afterwards.
    void connect(const MCPServerConfig& config) { await(manager.connectServer(config)); }
    // Looks up by id alone, so copies of a configuration share one status.
    Status status(const MCPServerConfig& config) const
    {
        // A server the manager has no status for reads as an error with its own text, which
        // matches none of the expected statuses.
        return manager.connectionStatus(config.id).value_or(Status::error(QStringLiteral("(no status)")));
    }

    // Declared before the manager, so it is built first and destroyed last and is there for the
    // manager's whole life.
    executortest::LogCapture logs;
    MCPManager manager;
};

TEST_F(McpManager, AConnectedServersToolsAreListedSwitchedAndCalled)
{
    // With two tools a page, the seven tools take four pages (2 + 2 + 2 + 1). A manager that
    // stopped after the first page would list only two.
    MCPServerConfig server = testServer(QStringLiteral("Tester"), QStringLiteral("--page-size 2"));
    server.setToolStates({{QStringLiteral("fail"), false}});
    // The switches are read from the configurations given here, not from the one passed to
    // connect. Replacing this list further down switches "fail" back on without a new connection.
    manager.setServerConfigs({server});
    connect(server);

    EXPECT_EQ(status(server), Status::connected());
    EXPECT_TRUE(logs.messages(QStringLiteral("MCP")).contains(QStringLiteral("[MCP] Connected to 'Tester' with 7 tools")));

    // Every page, sorted by code point; the switch shows but stays out of
    // the offered tools.
    const QList<MCPManager::ServerTool> listed = manager.tools(server.id);
    // "Z" is code point 90 and "a" is 97, so "Zulu" leads; a sort that ignores case would put it
    // last.
    EXPECT_EQ(names(listed), (QStringList{"Zulu", "add", "echo", "env", "fail", "image", "sleep"}));
    // A tool without a description gives nullopt, not an empty string.
    EXPECT_EQ(listed.at(0).description, std::nullopt);
    EXPECT_EQ(listed.at(2).description, std::optional<QString>(QStringLiteral("Echoes back the input")));
    EXPECT_FALSE(listed.at(4).enabled);
    EXPECT_TRUE(listed.at(1).enabled);
    // allToolNames ignores the switches: "fail" is in it although it is off.
    EXPECT_EQ(manager.allToolNames(), names(listed));

    const llm::ToolMap tools = manager.activeTools(std::nullopt);
    EXPECT_FALSE(tools.contains(QStringLiteral("fail")));
    // Seven tools listed, less the one switched off.
    EXPECT_EQ(tools.size(), 6);
    EXPECT_EQ(tools.value(QStringLiteral("echo")).inputSchema.value(QStringLiteral("properties")).toObject().keys(),
              QStringList{QStringLiteral("message")});
    EXPECT_EQ(call(tools, QStringLiteral("echo"), {{"message", "hi"}}), QJsonValue(QStringLiteral("Echo: hi")));
    // Text content comes back as a string even when it looks like a number: 2 + 3 gives "5", not
    // 5.
    EXPECT_EQ(call(tools, QStringLiteral("add"), {{"a", 2}, {"b", 3}}), QJsonValue(QStringLiteral("5")));
    // Content that is more than plain text keeps its parts in an array. The image is the second
    // part, hence index 1 below.
    const QJsonValue image = call(tools, QStringLiteral("image"));
    ASSERT_TRUE(image.isArray());
    EXPECT_EQ(image.toArray().at(1).toObject().value(QStringLiteral("mimeType")), QJsonValue(QStringLiteral("image/png")));

    // An error result reaches the model as an error.
    manager.setServerConfigs({testServer(QStringLiteral("other"))}); // no switches for this server now
    EXPECT_EQ(callFailure(manager.activeTools(std::nullopt), QStringLiteral("fail")), QStringLiteral("Something broke"));

    // Policies narrow what a request may use.
    EXPECT_TRUE(manager.activeTools(ToolExecutionPolicy(false, std::nullopt)).isEmpty());
    // The list of allowed names is split at commas, each name is trimmed of spaces and tabs, and
    // blank entries are dropped. "nope" matches no tool and adds nothing, which leaves "echo" and
    // "add".
    EXPECT_EQ(manager.activeTools(ToolExecutionPolicy(true, QStringLiteral(" echo ,, add\t,nope"))).keys(),
              (QStringList{QStringLiteral("add"), QStringLiteral("echo")}));
    EXPECT_TRUE(manager.activeTools(ToolExecutionPolicy(true, QString())).isEmpty());
}

TEST_F(McpManager, EnvironmentLinesReachTheServerOverKelmsOwn)
{
    MCPServerConfig server = testServer(QStringLiteral("env"));
    // One variable a line. The spaces around the second line are trimmed, and only its first "="
    // separates name from value, so KELM_TEST_OTHER becomes "a=b".
    server.environmentVars = QStringLiteral("KELM_TEST_SECRET=s3cr3t\n  KELM_TEST_OTHER=a=b  ");
    connect(server);
    const llm::ToolMap tools = manager.activeTools(std::nullopt);
    EXPECT_EQ(call(tools, QStringLiteral("env"), {{"name", "KELM_TEST_SECRET"}}), QJsonValue(QStringLiteral("s3cr3t")));
    EXPECT_EQ(call(tools, QStringLiteral("env"), {{"name", "KELM_TEST_OTHER"}}), QJsonValue(QStringLiteral("a=b")));
    // HOME is not among the configured lines: the server inherits the rest of the environment, and
    // the lines are added on top.
    EXPECT_EQ(call(tools, QStringLiteral("env"), {{"name", "HOME"}}), QJsonValue(qEnvironmentVariable("HOME")));
    EXPECT_FALSE(logs.containsText(QStringLiteral("s3cr3t"))) << "environment values never reach the log";
}

// One way for a connection to fail, with the exact text that both the status and the log must
// show.
struct FailureCase {
    const char* name;
    // A function, so each configuration is made only when its turn in the loop comes.
    std::function<MCPServerConfig()> config;
    QString expected;
};

TEST_F(McpManager, AServerThatCanNotConnectShowsWhyWithinTheTimeLimit)
{
    // Keeps the silent case short, and is where the "within 1 second" in its message comes from.
    // The other cases must fail for their own reason before this limit passes.
    manager.setTimeLimit(std::chrono::milliseconds(1000));
    MCPServerConfig noCommand(QStringLiteral("Empty"), MCPServerType::local, QString());
    MCPServerConfig noUrl(QStringLiteral("Far"), MCPServerType::remote);
    const FailureCase cases[] = {
        {"no command", [&] { return noCommand; }, QStringLiteral("Local server 'Empty' has no command configured")},
        {"no URL", [&] { return noUrl; }, QStringLiteral("Remote server 'Far' has no URL configured")},
        {"missing program", [] { return MCPServerConfig(QStringLiteral("Gone"), MCPServerType::local,
                                                        QStringLiteral("kelm-no-such-server")); },
         QStringLiteral("Failed to launch process 'kelm-no-such-server': program not found on PATH")},
        {"reads and says nothing", [] { return script(QStringLiteral("Silent"), QStringLiteral("cat >/dev/null")); },
         QStringLiteral("The server did not answer initialize within 1 second")},
        {"exits at once", [] { return script(QStringLiteral("Quitter"), QStringLiteral("exit 3")); },
         QStringLiteral("The server process exited with status 3")},
        {"speaks an unknown protocol", [] { return testServer(QStringLiteral("Old"), QStringLiteral("--protocol 2024-10-07")); },
         QStringLiteral("The server speaks MCP protocol version 2024-10-07, which this client does not support "
                        "(supported: 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05)")},
    };
    for (const FailureCase& c : cases) {
        const MCPServerConfig config = c.config();
        // Returns normally for every case; an exception here would end the loop and skip the
        // remaining cases.
        connect(config);
        EXPECT_EQ(status(config), Status::error(c.expected)) << c.name;
        EXPECT_TRUE(logs.messages(QStringLiteral("MCP")).contains(
            QStringLiteral("[MCP] Failed to connect to '%1': %2").arg(config.name, c.expected)))
            << c.name;
        EXPECT_TRUE(manager.tools(config.id).isEmpty()) << c.name;
        EXPECT_EQ(manager.serverProcessId(config.id), 0) << c.name << ": a failed connection keeps no process";
    }
    EXPECT_TRUE(manager.allToolNames().isEmpty());
}

// Each version its tools work with; structured tool output is read only
// from servers of a version that has it.
TEST_F(McpManager, OlderProtocolVersionsThatTheClientSpeaksAreAcceptedAndTheirToolsWork)
{
    // "structured" tells whether the version has structured tool output, and so which result the
    // last check of each round expects.
    const struct {
        const char* version;
        bool structured;
    } cases[] = {
        {"2025-06-18", true},
        {"2025-03-26", false},
        {"2024-11-05", false},
    };
    for (const auto& c : cases) {
        const QString version = QLatin1String(c.version);
        // Asks the server to send structured output in every round, also with the versions that
        // lack it. That shows the client decides by the protocol version and not by what arrives.
        const MCPServerConfig server = testServer(version, QStringLiteral("--structured --protocol ") + version);
        manager.setServerConfigs({server});
        connect(server);
        EXPECT_EQ(status(server), Status::connected()) << c.version;
        const llm::ToolMap tools = manager.activeTools(std::nullopt);
        EXPECT_EQ(call(tools, QStringLiteral("echo"), {{"message", "hi"}}), QJsonValue(QStringLiteral("Echo: hi")))
            << c.version;
        // The result holds no content: from an older server that is an empty
        // text, whatever else it sends.
        const QJsonValue structured = call(tools, QStringLiteral("structured"));
        if (c.structured)
            EXPECT_EQ(structured, QJsonValue(QJsonObject{{"sum", 5}})) << c.version;
        else
            EXPECT_TRUE(!structured.isObject() && structured.toString().isEmpty()) << c.version;
        // Each round uses a server with the same tool names. Disconnecting before the next round
        // makes sure its calls reach the new server and not this one.
        await(manager.disconnectServer(server.id));
    }
}

TEST_F(McpManager, ASilentServerHoldsUpNoOther)
{
    // Long enough for the good server to become ready while the silent one is still waiting, which
    // the checks in between depend on.
    manager.setTimeLimit(std::chrono::milliseconds(4000));
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    // The shell writes its own process id, then exec replaces it with cat under the same id. The
    // file thus names the very process that keeps the connection waiting.
    const MCPServerConfig silent = script(QStringLiteral("Silent"), QStringLiteral("echo $$ > %1; exec cat >/dev/null").arg(pidFile));
    const MCPServerConfig good = testServer(QStringLiteral("Good"));
    MCPServerConfig disabled = testServer(QStringLiteral("Off"));
    disabled.isEnabled = false;

    bool finished = false;
    // Started without waiting for it: the whole round ends only when the silent server times out,
    // and the test has to look at the statuses before that.
    QCoro::connect(manager.reconnectAll({silent, disabled, good}), &manager, [&] { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return status(good) == Status::connected(); }));
    EXPECT_EQ(status(silent), Status::connecting()) << "still waiting while the other is ready";
    EXPECT_FALSE(manager.connectionStatus(disabled.id)) << "a disabled server is left alone";
    // The good server is connected, yet reconnectAll as a whole is not done, since it waits for
    // all the attempts it started.
    EXPECT_FALSE(finished);

    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(status(silent), Status::error(QStringLiteral("The server did not answer initialize within 4 seconds")));
    QFile pids(pidFile);
    ASSERT_TRUE(pids.open(QIODevice::ReadOnly));
    EXPECT_TRUE(waitUntil([&] { return !alive(pids.readAll().trimmed().toLongLong()); }))
        << "a connection that timed out is closed";

    // Asked for directly, a disabled server connects.
    connect(disabled);
    EXPECT_EQ(status(disabled), Status::connected());
}

TEST_F(McpManager, AServerThatExitsDuringACallTurnsToAnErrorAndLeavesTheTools)
{
    // The number is the exit status the server ends with on its first tool call, and it returns in
    // the error texts below.
    const MCPServerConfig server = testServer(QStringLiteral("Brittle"), QStringLiteral("--exit-on-call 4"));
    manager.setServerConfigs({server});
    connect(server);
    ASSERT_EQ(status(server), Status::connected());
    const llm::ToolMap tools = manager.activeTools(std::nullopt);

    EXPECT_EQ(callFailure(tools, QStringLiteral("echo"), {{"message", "hi"}}),
              QStringLiteral("The server process exited with status 4"));
    // The failed call and the change of status are separate results of the same exit. The call may
    // end first, so the status is waited for.
    ASSERT_TRUE(waitUntil([&] { return !status(server).isConnected(); }));
    EXPECT_EQ(status(server), Status::error(QStringLiteral("The server process exited with status 4")));
    EXPECT_TRUE(manager.activeTools(std::nullopt).isEmpty());
    EXPECT_TRUE(manager.allToolNames().isEmpty());
    // A lost connection keeps the server's list for display, while activeTools and allToolNames
    // leave it out at once. A deliberate disconnect clears the list too.
    EXPECT_EQ(manager.tools(server.id).size(), 7) << "the last list still shows";
    EXPECT_TRUE(logs.messages(QStringLiteral("MCP")).contains(
        QStringLiteral("[MCP] Lost the connection to 'Brittle': The server process exited with status 4")));
    // A tool taken before the loss fails instead of waiting.
    EXPECT_EQ(callFailure(tools, QStringLiteral("echo"), {{"message", "again"}}),
              QStringLiteral("The MCP server is not connected"));
}

TEST_F(McpManager, KillingAConnectedServerFlipsItsStatusAndDropsItsTools)
{
    const MCPServerConfig server = testServer(QStringLiteral("Victim"));
    const MCPServerConfig other = testServer(QStringLiteral("Bystander"));
    connect(server);
    connect(other);
    const qint64 pid = manager.serverProcessId(server.id);
    // Must stop the test when there is no process: kill with id 0 would send the signal to the
    // test's own process group.
    ASSERT_GT(pid, 0);
    bool toolsChanged = false;
    // Spelled with QObject:: because the fixture's own connect, which takes a configuration, hides
    // the name here.
    QObject::connect(&manager, &MCPManager::serverToolsChanged, [&] { toolsChanged = true; });

    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !status(server).isConnected(); }));
    EXPECT_EQ(status(server), Status::error(QStringLiteral("The server process was killed by signal 9")));
    EXPECT_TRUE(toolsChanged);
    EXPECT_EQ(status(other), Status::connected());
    // Both servers offer a tool called "echo". With the first one gone, the name leads to the one
    // still running.
    EXPECT_EQ(call(manager.activeTools(std::nullopt), QStringLiteral("echo"), {{"message", "still"}}),
              QJsonValue(QStringLiteral("Echo: still"))) << "the other server's tools stay";
    // The id is dropped with the process, so nothing later signals an id the system may have given
    // to another program.
    EXPECT_EQ(manager.serverProcessId(server.id), 0);
}

TEST_F(McpManager, DisconnectEndsTheServersProcessGroup)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    // The server starts a child of its own and the pid file gets both ids, one a line. Ending only
    // the direct child would leave the second process running.
    const MCPServerConfig server =
        testServer(QStringLiteral("Parent"), QStringLiteral("--spawn-sleeper --pid-file '%1'").arg(pidFile));
    connect(server);
    ASSERT_EQ(status(server), Status::connected());
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = file.readAll().trimmed().split('\n');
    ASSERT_EQ(pids.size(), 2);

    // Once this returns both processes must be gone: the checks below look once and do not wait.
    await(manager.disconnectServer(server.id));
    EXPECT_EQ(status(server), Status::disconnected());
    EXPECT_TRUE(manager.tools(server.id).isEmpty());
    EXPECT_TRUE(manager.activeTools(std::nullopt).isEmpty());
    EXPECT_FALSE(alive(pids.at(0).toLongLong()));
    EXPECT_FALSE(alive(pids.at(1).toLongLong()));

    // A server that was never connected gets a status all the same.
    const QUuid stranger = QUuid::createUuid();
    // For an id without a connection, disconnecting only records the status, so connectionStatus
    // no longer answers nullopt.
    await(manager.disconnectServer(stranger));
    EXPECT_EQ(manager.connectionStatus(stranger), std::optional<Status>(Status::disconnected()));
}

TEST_F(McpManager, ALaterConnectOrDisconnectSupersedesAnAttemptUnderWay)
{
    QTemporaryDir dir;
    MCPServerConfig first =
        testServer(QStringLiteral("Slow"), QStringLiteral("--init-delay-ms 300 --pid-file '%1'").arg(dir.filePath("a")));
    // A copy, so both configurations have the same id and stand for one server with two rival
    // attempts. The pid files differ, to tell their processes apart.
    MCPServerConfig second = first;
    // Twice the delay of the first: the older attempt answers after about 300 ms, the newer after
    // 600. A manager that kept whichever answers first would keep the wrong one.
    second.arguments = QStringLiteral("--init-delay-ms 600 --pid-file '%1'").arg(dir.filePath("b"));

    // Two connects: the later one wins even though the earlier ends first.
    int done = 0;
    QCoro::connect(manager.connectServer(first), &manager, [&] { ++done; });
    QCoro::connect(manager.connectServer(second), &manager, [&] { ++done; });
    // Both tasks end, also the superseded one. Waiting for the two of them means the older
    // connection has had its chance to be kept by mistake.
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(status(first), Status::connected());
    QFile a(dir.filePath("a")), b(dir.filePath("b"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    const qint64 firstPid = a.readAll().trimmed().toLongLong();
    const qint64 secondPid = b.readAll().trimmed().toLongLong();
    EXPECT_EQ(manager.serverProcessId(first.id), secondPid);
    EXPECT_FALSE(alive(firstPid)) << "the superseded connection is closed";

    // A disconnect while connecting: the attempt's connection is closed
    // when it arrives, and the server stays disconnected.
    MCPServerConfig third = first;
    // Same id again, and the second server is still connected at this point. This attempt
    // therefore also has to end that process, which the last check of the test confirms.
    third.arguments = QStringLiteral("--init-delay-ms 300 --pid-file '%1'").arg(dir.filePath("c"));
    done = 0;
    QCoro::connect(manager.connectServer(third), &manager, [&] { ++done; });
    // The pid file shows that the process has started. Disconnecting earlier could stop the
    // attempt before there was anything to close.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir.filePath("c")); }));
    await(manager.disconnectServer(third.id));
    // Only after the attempt has ended is the status final; checked sooner, a late switch to
    // connected would go unseen.
    ASSERT_TRUE(waitUntil([&] { return done == 1; }));
    EXPECT_EQ(status(third), Status::disconnected());
    QFile c(dir.filePath("c"));
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_FALSE(alive(c.readAll().trimmed().toLongLong()));
    EXPECT_FALSE(alive(secondPid));
}

TEST_F(McpManager, ReconnectAllReplacesEveryLiveServer)
{
    const MCPServerConfig server = testServer(QStringLiteral("Again"));
    connect(server);
    // Kept to show that the reconnect starts a new process instead of reusing the running one.
    const qint64 before = manager.serverProcessId(server.id);
    await(manager.reconnectAll({server}));
    EXPECT_EQ(status(server), Status::connected());
    EXPECT_NE(manager.serverProcessId(server.id), before);
    EXPECT_FALSE(alive(before));

    // Refreshing keeps the status and the list; a server without a
    // connection is left alone, silently.
    await(manager.refreshTools(server.id));
    EXPECT_EQ(status(server), Status::connected());
    EXPECT_EQ(manager.tools(server.id).size(), 7);
    // The number of log lines before and after is compared, so a warning about the unknown server
    // would be noticed.
    const qsizetype lines = logs.lines().size();
    await(manager.refreshTools(QUuid::createUuid()));
    EXPECT_EQ(logs.lines().size(), lines);
}

TEST_F(McpManager, AManagerThatGoesLeavesNoProcess)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    QList<QByteArray> pids;
    {
        // A manager of its own in an inner scope, so its destructor runs before the checks. The
        // fixture's manager would live until after the test body.
        MCPManager local;
        await(local.connectServer(
            testServer(QStringLiteral("Short"), QStringLiteral("--spawn-sleeper --pid-file '%1'").arg(pidFile))));
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        pids = file.readAll().trimmed().split('\n');
        ASSERT_EQ(pids.size(), 2);
    }
    // The server itself is gone by the time the destructor returns; its child gets a short while
    // to disappear.
    EXPECT_FALSE(alive(pids.at(0).toLongLong()));
    EXPECT_TRUE(waitUntil([&] { return !alive(pids.at(1).toLongLong()); }, 2000));
}

} // namespace
