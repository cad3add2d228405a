// kelm-mcp-cli as a user runs it, against the test server.
#include "McpTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using mcptest::alive;
using mcptest::waitUntil;

namespace {

// Runs the command line program as a child process and checks its exit code, its output and what
// becomes of the server it starts. One helper quotes the server command, another starts the
// program, waits and packs both streams for the tests to compare. The last test drives its own
// process, because it has to kill the client while a call is still open.
struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

CliRun cli(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(KELM_MCP_CLI), arguments);
    // Blocks for at most 60 seconds. QProcess collects both streams meanwhile, so a full pipe
    // cannot stall the child.
    process.waitForFinished(60000);
    return CliRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
               QString::fromUtf8(process.readAllStandardError())};
}

QString server(const QString& options = {})
{
    // The quotes keep a path with spaces one word when the program splits the command; the options
    // stay outside and split at their spaces.
    return QLatin1Char('\'') + mcptest::testServer() + QLatin1Char('\'') + (options.isEmpty() ? QString() : QLatin1Char(' ') + options);
}

TEST(McpCli, ListsTheToolsAsJsonLines)
{
    // Seven tools at three per page take three requests: the answers name cursor 3, then cursor 6,
    // then none. Stopping after one page would print three names.
    const CliRun run = cli({QStringLiteral("--stdio"), server(QStringLiteral("--page-size 3"))});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList names;
    for (const QString& line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject tool = QJsonDocument::fromJson(line.toUtf8()).object();
        ASSERT_FALSE(tool.isEmpty()) << line.toStdString();
        EXPECT_TRUE(tool.value(QStringLiteral("inputSchema")).isObject());
        names << tool.value(QStringLiteral("name")).toString();
    }
    // The server lists Zulu last; it leads here because capitals sort before small letters.
    EXPECT_EQ(names, (QStringList{"Zulu", "add", "echo", "env", "fail", "image", "sleep"}));
}

TEST(McpCli, CallsOneToolAndPrintsItsResult)
{
    const CliRun run = cli({QStringLiteral("--stdio"), server(), QStringLiteral("--call"), QStringLiteral("add"),
                         QStringLiteral("--args"), QStringLiteral(R"({"a": 40, "b": 2})")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(result.value(QStringLiteral("content")).toArray().at(0).toObject().value(QStringLiteral("text")),
              QJsonValue(QStringLiteral("42")));

    // No shell is involved, so the value with its space arrives as one argument, and the env tool
    // reads it back from the server's environment.
    const CliRun withEnv = cli({QStringLiteral("--stdio"), server(), QStringLiteral("--env"), QStringLiteral("KELM_X=y z"),
                             QStringLiteral("--call"), QStringLiteral("env"), QStringLiteral("--args"),
                             QStringLiteral(R"({"name":"KELM_X"})")});
    EXPECT_TRUE(withEnv.out.contains(QStringLiteral("\"text\":\"y z\""))) << withEnv.out.toStdString();
}

TEST(McpCli, FailuresExitNonZeroWithTheErrorText)
{
    // Code 1 is for failures in reaching or using the server, 2 for refused arguments. The fail
    // tool returns a result marked as an error, nope gets a JSON-RPC error, and cat reads on
    // without answering, so only the timeout ends that case.
    const struct {
        QStringList arguments;
        int exitCode;
        QString error;
    } cases[] = {
        {{QStringLiteral("--stdio"), QStringLiteral("kelm-no-such-server --flag")}, 1,
         QStringLiteral("Failed to launch process 'kelm-no-such-server': program not found on PATH")},
        {{QStringLiteral("--stdio"), server(), QStringLiteral("--call"), QStringLiteral("fail")}, 1,
         QStringLiteral("Something broke")},
        {{QStringLiteral("--stdio"), server(), QStringLiteral("--call"), QStringLiteral("nope")}, 1,
         QStringLiteral("MCP error -32602: Unknown tool: nope")},
        {{QStringLiteral("--stdio"), server(QStringLiteral("--protocol 1999-01-01"))}, 1,
         QStringLiteral("The server speaks MCP protocol version 1999-01-01")},
        {{QStringLiteral("--stdio"), QStringLiteral("sh -c 'cat >/dev/null'"), QStringLiteral("--timeout"),
          QStringLiteral("1")},
         1, QStringLiteral("The server did not answer initialize within 1 second")},
        {{QStringLiteral("--stdio"), server(), QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("--args"),
          QStringLiteral("[1]")},
         2, QStringLiteral("--args must be a JSON object")},
        {{}, 2, QStringLiteral("give either --stdio or a URL")},
    };
    for (const auto& c : cases) {
        const CliRun run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
    }
}

TEST(McpCli, HelpPrintsTheUsageAndSucceeds)
{
    for (const QStringList& arguments : {QStringList{QStringLiteral("--help")},
                                         QStringList{QStringLiteral("--stdio"), server(), QStringLiteral("--help")}}) {
        const CliRun run = cli(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("usage: kelm-mcp-cli"))) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("--oauth-headless")));
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }
}

TEST(McpCli, AServerDiesWithTheClientThatStartedIt)
{
    // Killed outright, the client gets no chance to clean up: the kernel
    // ends its server, even one that does not notice its input has closed.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    QProcess client;
    // Neither process would end soon by itself: the call sleeps for 60 seconds, and --linger keeps
    // the server after its input closes.
    client.start(QStringLiteral(KELM_MCP_CLI),
                 {QStringLiteral("--stdio"), server(QStringLiteral("--linger --pid-file '%1'").arg(pidFile)),
                  QStringLiteral("--call"), QStringLiteral("sleep"), QStringLiteral("--args"),
                  QStringLiteral(R"({"ms":60000})")});
    // The server writes the file under another name and then renames it, so it is complete once it
    // exists.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(pidFile); }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // One id is expected: with --spawn-sleeper there would be a second line and the conversion
    // would give 0.
    const qint64 serverPid = file.readAll().trimmed().toLongLong();
    ASSERT_TRUE(alive(serverPid));
    ::kill(pid_t(client.processId()), SIGKILL);
    client.waitForFinished(5000);
    EXPECT_TRUE(waitUntil([&] { return !alive(serverPid); }, 5000));
}

} // namespace
