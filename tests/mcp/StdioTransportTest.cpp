// The stdio transport against real child processes: small shell scripts and
// the test server.
#include "executor/ExecutorTestSupport.h"
#include "Features/MCP/StdioMCPTransport.h"
#include "McpTestSupport.h"
#include "platform/process/Subreaper.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

using llm::mcp::ClientError;
using llm::mcp::JsonRpcMessage;
using mcptest::alive;
using mcptest::await;
using mcptest::waitUntil;

namespace {

// Everything a transport reports.
struct Recorder {
    // The callbacks hold a pointer to this object, so it must stay where it is and none of them
    // may fire once it is gone. Create it before start(), or early output has nobody to receive
    // it.
    explicit Recorder(StdioMCPTransport& transport)
    {
        transport.onmessage = [this](const JsonRpcMessage& m) { messages << m; };
        transport.onerror = [this](const ClientError& e) { errors << e.description(); };
        transport.onclose = [this] { ++closes; };
    }
    QList<JsonRpcMessage> messages;
    QStringList errors;
    int closes = 0;
};

// Scripts run under a plain sh, which is why the log lines expected below say command=sh whatever
// the script does.
StdioMCPTransport shell(const QString& script)
{
    return StdioMCPTransport(QStringLiteral("sh"), {QStringLiteral("-c"), script}, std::nullopt);
}

// Turns the outcome of a start into text that can be compared. A start that succeeds gives
// "(started)", which matches no expected reason, and an exception of another type passes through
// and fails the test.
QString startFailure(StdioMCPTransport& transport)
{
    try {
        await(transport.start());
    } catch (const ClientError& e) {
        return e.description();
    }
    return QStringLiteral("(started)");
}

// Waits up to 10 seconds for the server to create the file, then reads one process id per line. A
// file that never appears gives an empty list, so callers check the size before they index into
// it.
QList<qint64> readPids(const QString& file)
{
    QList<qint64> pids;
    if (!waitUntil([&] { return QFile::exists(file); }, 10000))
        return pids;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                pids << line.toLongLong();
    return pids;
}

TEST(StdioTransport, HandsOnEveryMessageLineInOrderWhateverTheChunks)
{
    executortest::LogCapture logs;
    // Lines logged at debug level in this category have to reach the capture too, since the checks
    // below read them.
    QLoggingCategory::setFilterRules(QStringLiteral("io.kelm.Kelm.MCPTransport.debug=true"));
    // A banner, an empty line, CR LF, two messages in one write, one message
    // in two writes, and a last line without its line feed.
    StdioMCPTransport transport = shell(QStringLiteral(
        "printf 'Server ready (not JSON)\\n\\n';"
        "printf '{\"jsonrpc\":\"2.0\",\"method\":\"one\"}\\r\\n';"
        "printf '{\"jsonrpc\":\"2.0\",\"method\":\"two\"}\\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\\n';"
        "printf '{\"jsonrpc\":\"2.0\",'; sleep 0.2; printf '\"method\":\"four\"}\\n';"
        "printf '{\"jsonrpc\":\"2.0\",\"method\":\"never\"}'"));
    Recorder seen(transport);
    await(transport.start());
    // The close report is the point after which no more messages are expected, so the order is
    // compared only then.
    ASSERT_TRUE(waitUntil([&] { return seen.closes == 1; }));

    // A response carries no method, so a fixed word marks its place. "never" is missing from the
    // expected list because its line was not finished with a line feed before the server exited.
    QStringList order;
    for (const JsonRpcMessage& m : seen.messages)
        order << (m.kind == JsonRpcMessage::Kind::Response ? QStringLiteral("response") : m.method);
    EXPECT_EQ(order, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("response"),
                                  QStringLiteral("four")}));
    // Any end of a running server is news to the client, even a clean one.
    EXPECT_EQ(seen.errors, QStringList{QStringLiteral("The server process exited with status 0")});
    // The log gives a skipped line's length and not its text: "Server ready (not JSON)" is 23
    // bytes, without the line feed.
    const QStringList transportLog = logs.messages(QStringLiteral("MCPTransport"));
    EXPECT_TRUE(transportLog.contains(
        QStringLiteral("Skipped non-JSON stdout line from MCP transport command=sh bytes=23")))
        << transportLog.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(transportLog.contains(QStringLiteral("MCP transport process exited normally command=sh")));
    EXPECT_FALSE(transport.isRunning());
}

TEST(StdioTransport, StandardErrorIsOnlyCountedInTheLog)
{
    executortest::LogCapture logs;
    // The pause keeps the two writes apart, so the first is counted by itself: 16 characters and
    // the line feed make 17 bytes. The second is a well-formed message on the wrong stream, and it
    // must not be delivered as one.
    StdioMCPTransport transport = shell(QStringLiteral(
        "printf 'secret token abc\\n' >&2; sleep 0.2; printf '{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\\n' >&2"));
    Recorder seen(transport);
    await(transport.start());
    ASSERT_TRUE(waitUntil([&] { return seen.closes == 1; }));
    EXPECT_TRUE(seen.messages.isEmpty());
    EXPECT_TRUE(logs.messages(QStringLiteral("MCPTransport")).contains(
        QStringLiteral("MCP transport stderr command=sh bytes=17")));
    EXPECT_FALSE(logs.containsText(QStringLiteral("secret token")));
}

TEST(StdioTransport, ProgramsStartDirectlyFromThePathOfTheMergedEnvironment)
{
    QTemporaryDir bin;
    const QString script = bin.filePath(QStringLiteral("kelm-test-env-server"));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The script reports its environment and arguments in one message, then blocks in read so
        // that it is still running when the transport is closed. It uses only shell builtins and
        // an absolute interpreter path, because the PATH it gets below holds nothing but the
        // temporary folder.
        file.write("#!/bin/sh\n"
                   "printf '{\"jsonrpc\":\"2.0\",\"method\":\"env\",\"params\":{\"token\":\"%s\",\"home\":\"%s\","
                   "\"args\":\"%s|%s\"}}\\n' \"$KELM_TEST_TOKEN\" \"$HOME\" \"$1\" \"$2\"\n"
                   "read line\n");
        // Linux refuses to execute a file that is still open for writing, so it must be closed
        // before the transport starts it.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The recorder lives only inside this lambda while the transport lives on in the caller, so
    // the callbacks are cleared before returning. Otherwise a later report would reach a destroyed
    // object.
    auto firstMessage = [](StdioMCPTransport& transport) {
        Recorder seen(transport);
        await(transport.start());
        waitUntil([&] { return !seen.messages.isEmpty(); });
        await(transport.close());
        transport.onmessage = nullptr;
        transport.onerror = nullptr;
        transport.onclose = nullptr;
        // With no message received, value(0) gives a default one and the result is an empty
        // object, so the caller's comparisons fail and nothing is read out of range.
        return seen.messages.value(0).params.toObject();
    };

    // A bare name is looked up on the configured PATH; the other variables
    // are Kelm's own, with the configured ones laid over them.
    StdioMCPTransport byName(QStringLiteral("kelm-test-env-server"), {QStringLiteral("a b"), QStringLiteral("$HOME")},
                             QMap<QString, QString>{{QStringLiteral("PATH"), bin.path()},
                                                    {QStringLiteral("KELM_TEST_TOKEN"), QStringLiteral("t=1")}});
    const QJsonObject params = firstMessage(byName);
    EXPECT_EQ(params.value(QStringLiteral("token")).toString(), QStringLiteral("t=1"));
    EXPECT_EQ(params.value(QStringLiteral("home")).toString(), qEnvironmentVariable("HOME"));
    EXPECT_EQ(params.value(QStringLiteral("args")).toString(), QStringLiteral("a b|$HOME")) << "no shell expands them";

    // A path with a dot resolves against the current folder.
    const QString previous = QDir::currentPath();
    // The current folder belongs to the whole process, so it is changed only around this one start
    // and put back before the results are checked.
    QDir::setCurrent(bin.path());
    StdioMCPTransport relative(QStringLiteral("./kelm-test-env-server"), {}, std::nullopt);
    const QJsonObject relativeParams = firstMessage(relative);
    QDir::setCurrent(previous);
    // No variables are configured this time: the token from the first transport must not carry
    // over, while HOME still comes from the test's own environment.
    EXPECT_EQ(relativeParams.value(QStringLiteral("token")).toString(), QString());
    EXPECT_EQ(relativeParams.value(QStringLiteral("home")).toString(), qEnvironmentVariable("HOME"));
}

TEST(StdioTransport, ACommandThatCanNotRunFailsToStartWithTheReason)
{
    QTemporaryDir dir;
    // The file exists but never gets an execute permission, which separates "Permission denied"
    // from the reasons given for a missing file.
    const QString notExecutable = dir.filePath(QStringLiteral("server.js"));
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    executortest::LogCapture logs;
    // A command without a slash is searched for on the PATH as one whole name, spaces included, so
    // "sh -c true" is not found although sh is. A command with a slash is taken as a path and
    // fails with the system's reason; the tilde in "~/bin/server" stays an ordinary character.
    const struct {
        QString command;
        QString reason;
    } cases[] = {
        {QStringLiteral("kelm-no-such-server"), QStringLiteral("program not found on PATH")},
        {QStringLiteral("/nonexistent/bin/server"), QStringLiteral("No such file or directory")},
        {notExecutable, QStringLiteral("Permission denied")},
        // Words that env or a shell would take as something else are only names.
        {QStringLiteral("X=1"), QStringLiteral("program not found on PATH")},
        {QStringLiteral("-i"), QStringLiteral("program not found on PATH")},
        {QStringLiteral("~/bin/server"), QStringLiteral("No such file or directory")},
        {QStringLiteral("sh -c true"), QStringLiteral("program not found on PATH")},
    };
    for (const auto& c : cases) {
        StdioMCPTransport transport(c.command, {QStringLiteral("--version")}, std::nullopt);
        EXPECT_EQ(startFailure(transport), QStringLiteral("Failed to launch process '%1': %2").arg(c.command, c.reason));
        // A failed start must leave the transport as if it had never run: not running, and with 0
        // as its process id.
        EXPECT_FALSE(transport.isRunning());
        EXPECT_EQ(transport.processId(), 0);
    }
    // The log names only the last part of the path, "server" for /nonexistent/bin/server, while
    // the error given to the caller holds the full command.
    EXPECT_TRUE(logs.messages(QStringLiteral("MCPTransport")).contains(
        QStringLiteral("Failed to launch MCP transport command=server error=ProgramLookup(2)")));
}

TEST(StdioTransport, SendingToAServerThatHasGoneIsAnErrorNotTheEndOfKelm)
{
    executortest::LogCapture logs;
    // Three states are covered in turn: never started, already exited, and running with its input
    // closed. The first two refuse the send with the same error.
    StdioMCPTransport notStarted = shell(QStringLiteral("true"));
    try {
        await(notStarted.send(JsonRpcMessage::notification(QStringLiteral("x"))));
        FAIL() << "sent before start";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("Transport is not connected"));
    }
    await(notStarted.close()); // close before start only logs

    // Exited.
    StdioMCPTransport exited = shell(QStringLiteral("exit 3"));
    Recorder exitSeen(exited);
    await(exited.start());
    // The exit must have been noticed before the send below, or the write could still go to a
    // process that is just ending.
    ASSERT_TRUE(waitUntil([&] { return exitSeen.closes == 1; }));
    EXPECT_EQ(exitSeen.errors, QStringList{QStringLiteral("The server process exited with status 3")});
    try {
        await(exited.send(JsonRpcMessage::notification(QStringLiteral("x"))));
        FAIL() << "sent after the exit";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("Transport is not connected"));
    }
    EXPECT_TRUE(logs.messages(QStringLiteral("MCPTransport")).contains(
        QStringLiteral("Attempted to send on disconnected MCP transport command=sh")));
    EXPECT_TRUE(logs.messages(QStringLiteral("MCPTransport")).contains(
        QStringLiteral("MCP transport process exited with status=3 command=sh")));

    // Alive, but its input is closed: the write fails (SIGPIPE would end
    // this test process), and the connection ends with an error.
    StdioMCPTransport deaf = shell(QStringLiteral("exec 0<&-; sleep 30"));
    Recorder deafSeen(deaf);
    await(deaf.start());
    // The id is noted while the server runs, because it is needed after the connection has ended.
    const qint64 pid = deaf.processId();
    // The shell may not have closed its input when the first message goes out, so sending is
    // repeated until the transport gives up, at most 20 times. Whether a given send throws is left
    // open; what counts is the error and the close that the recorder sees.
    for (int i = 0; i < 20 && deaf.isRunning(); ++i) {
        try {
            // The padding alone is larger than the 65,536 bytes a Linux pipe holds by default, so
            // a message can't disappear whole into the buffer while nobody reads it.
            await(deaf.send(JsonRpcMessage::notification(QStringLiteral("x"), QJsonObject{{"pad", QString(70000, 'x')}})));
        } catch (const ClientError&) {
        }
        // A condition that is never true makes this a 20 ms pause during which the transport can
        // still handle its events.
        waitUntil([] { return false; }, 20);
    }
    ASSERT_TRUE(waitUntil([&] { return deafSeen.closes == 1; }));
    // Only the first error is compared, since it has to name the cause; further ones are not ruled
    // out here.
    EXPECT_EQ(deafSeen.errors.value(0), QStringLiteral("The server closed its input"));
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }));
}

TEST(StdioTransport, ALineOverSixteenMebibytesEndsTheConnection)
{
    // 17,000,000 bytes without a line feed pass the limit of 16 MiB, which is 16,777,216 bytes, by
    // 222,784. The sleep keeps the server alive afterwards, so the connection ends because of the
    // line and not because the process exited.
    StdioMCPTransport transport = shell(QStringLiteral("head -c 17000000 /dev/zero | tr '\\000' a; sleep 30"));
    Recorder seen(transport);
    await(transport.start());
    const qint64 pid = transport.processId();
    ASSERT_TRUE(waitUntil([&] { return seen.closes == 1; }, 30000));
    EXPECT_EQ(seen.errors, QStringList{QStringLiteral("The server wrote a line longer than 16 MiB")});
    EXPECT_TRUE(seen.messages.isEmpty());
    // There is no wait here: by the time the close is reported, the process must already be gone.
    EXPECT_FALSE(alive(pid));
}

TEST(StdioTransport, CloseEndsTheServerAndEverythingItStarted)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    StdioMCPTransport transport(mcptest::testServer(),
                                {QStringLiteral("--spawn-sleeper"), QStringLiteral("--pid-file"), pidFile},
                                std::nullopt);
    Recorder seen(transport);
    await(transport.start());
    // The server writes its own id first and that of the sleeper it started second; the checks
    // below rely on this order.
    const QList<qint64> pids = readPids(pidFile);
    ASSERT_EQ(pids.size(), 2);
    EXPECT_EQ(pids.first(), transport.processId());
    EXPECT_TRUE(alive(pids.at(1)));
    // Both processes are checked straight after this, without waiting, so close() may only
    // complete once the server and its child have ended.
    await(transport.close());
    EXPECT_FALSE(alive(pids.at(0)));
    EXPECT_FALSE(alive(pids.at(1))) << "the server's own child goes with it";
    // The close report may arrive after close() itself has completed, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return seen.closes == 1; })) << "the exit is reported";
    EXPECT_TRUE(seen.errors.isEmpty()) << "an exit we asked for is no error";
    await(transport.close()); // twice is harmless
}

TEST(StdioTransport, CloseEndsWhatTheServerDetachedFromItsGroup)
{
    // With a subreaper installed, Linux makes this process the new parent of orphaned descendants
    // instead of init, so they remain within reach after their own parent has gone.
    ASSERT_TRUE(Subreaper::install()); // as Kelm is
    QTemporaryDir dir;
    const QString detached = dir.filePath(QStringLiteral("detached"));
    const QString orphan = dir.filePath(QStringLiteral("orphan"));
    const QString untagged = dir.filePath(QStringLiteral("untagged"));
    // A daemon the server still has below it, one whose parent (a subshell)
    // is gone already, and one of those that also emptied its environment:
    // with no other run under way, that one can only be the server's.
    StdioMCPTransport transport = shell(QStringLiteral("setsid sh -c 'echo $$ > \"%1\"; exec sleep 1000' & "
                                                       "(setsid sh -c 'echo $$ > \"%2\"; exec sleep 1000' &); "
                                                       "(setsid env -i sh -c 'echo $$ > \"%3\"; exec sleep 1000' &); "
                                                       "sleep 1000")
                                            .arg(detached, orphan, untagged));
    await(transport.start());
    QList<qint64> pids;
    // Each shell writes $$ and then replaces itself with sleep by exec, so the id in the file is
    // that of the process that goes on running.
    for (const QString& file : {detached, orphan, untagged}) {
        QByteArray line;
        // The redirection creates the file before echo fills it, so existence is not enough: the
        // closing line feed shows that the whole number has been written.
        waitUntil([&] {
            QFile written(file);
            line = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
            return line.endsWith('\n');
        }, 10000);
        pids << line.trimmed().toLongLong();
    }
    // Zero must not get past this point, because kill() with 0 signals the caller's whole process
    // group, which here would include the test itself.
    ASSERT_TRUE(pids.at(0) > 0 && pids.at(1) > 0 && pids.at(2) > 0);
    // setsid put each daemon in a session and group of its own, so a signal sent to the server's
    // group would miss all three. This confirms that the test really sets up that case.
    for (qint64 pid : pids)
        EXPECT_NE(::getpgid(pid_t(pid)), pid_t(transport.processId())) << "it left the server's group";
    await(transport.close());
    // The daemons may take a moment to go after close() completes, so each gets up to 3 seconds.
    // The SIGKILL is cleanup for a failed expectation, so that no sleep outlives the test.
    for (qint64 pid : pids) {
        EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 3000)) << pid << " still runs";
        ::kill(pid_t(pid), SIGKILL);
    }
}

// An orphan with an emptied environment can't be told apart from another
// server's while that one runs: it is left to the end of the last run (or
// to Kelm's quit), never ended with the wrong server.
TEST(StdioTransport, AnUntaggedOrphanWaitsForTheLastServerToEnd)
{
    ASSERT_TRUE(Subreaper::install()); // as Kelm is
    QTemporaryDir dir;
    const QString untagged = dir.filePath(QStringLiteral("untagged"));
    StdioMCPTransport other = shell(QStringLiteral("sleep 1000"));
    // This server must be running before the other one is closed, since it is what makes the
    // orphan's origin ambiguous.
    await(other.start());
    StdioMCPTransport transport =
        shell(QStringLiteral("(setsid env -i sh -c 'echo $$ > \"%1\"; exec sleep 1000' &); sleep 1000").arg(untagged));
    await(transport.start());
    QByteArray line;
    ASSERT_TRUE(waitUntil([&] {
        QFile written(untagged);
        line = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
        return line.endsWith('\n');
    }, 10000));
    const qint64 orphan = line.trimmed().toLongLong();
    ASSERT_GT(orphan, 0);
    // Closing the server that did start the orphan is not enough, as its emptied environment
    // leaves nothing to connect the two.
    await(transport.close());
    EXPECT_TRUE(alive(orphan)) << "another server still runs: it may be its";
    // With this close no run is left, so the orphan can no longer belong to a live server and is
    // ended.
    await(other.close());
    EXPECT_TRUE(waitUntil([&] { return !alive(orphan); }, 3000)) << "ended with the last run";
    ::kill(pid_t(orphan), SIGKILL);
}

TEST(StdioTransport, AServerThatIgnoresTerminationIsKilledAfterTheGrace)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    // The sleeper is started here as well, to show that the forced end reaches the server's child
    // and not just the server that holds out.
    StdioMCPTransport transport(mcptest::testServer(),
                                {QStringLiteral("--ignore-term"), QStringLiteral("--spawn-sleeper"),
                                 QStringLiteral("--pid-file"), pidFile},
                                std::nullopt);
    await(transport.start());
    const QList<qint64> pids = readPids(pidFile);
    ASSERT_EQ(pids.size(), 2);
    // Completion has to wait for the kill that follows the ignored request, so both processes are
    // expected to be gone without any further waiting.
    await(transport.close());
    EXPECT_FALSE(alive(pids.at(0)));
    EXPECT_FALSE(alive(pids.at(1)));
}

TEST(StdioTransport, DestroyingARunningTransportLeavesNoProcess)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    // Declared outside the block, because the ids are checked after the transport has been
    // destroyed.
    QList<qint64> pids;
    {
        StdioMCPTransport transport(mcptest::testServer(),
                                    {QStringLiteral("--spawn-sleeper"), QStringLiteral("--pid-file"), pidFile},
                                    std::nullopt);
        await(transport.start());
        pids = readPids(pidFile);
        ASSERT_EQ(pids.size(), 2);
    }
    // The destructor itself must see the server ended before it returns. The sleeper, which is not
    // the transport's direct child, gets up to 2 seconds more.
    EXPECT_FALSE(alive(pids.at(0)));
    EXPECT_TRUE(waitUntil([&] { return !alive(pids.at(1)); }, 2000));
}

} // namespace
