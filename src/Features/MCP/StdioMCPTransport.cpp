/*
 * Runs a server as a child process and turns its output lines into messages. start() resolves the
 * program, launches it in its own process group and sets m_process only once it is up; send()
 * queues one line per message, and onStandardOutput() cuts, parses and passes on what comes back.
 * An end comes by close(), by failConnection() after a broken write or an overlong line, or by the
 * child's own exit. All three meet in onFinished(), where m_closeRequested and m_failing decide
 * whether an error is reported before onclose.
 */
#include "Features/MCP/StdioMCPTransport.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "platform/process/ProcessGroups.h"
#include "platform/process/ProcessRuns.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

static const FeatureLogger mcpTransportLog(QStringLiteral("MCPTransport"));

using llm::mcp::ClientError;

namespace {

// Writing to a server that has gone must be an error, not the end of Kelm.
void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ClientError launchError(const QString& command, const QString& reason)
{
    return ClientError(ClientError::Kind::Transport,
                       QStringLiteral("Failed to launch process '%1': %2").arg(command, reason));
}

} // namespace

StdioMCPTransport::StdioMCPTransport(QString command, QStringList arguments,
                                     std::optional<QMap<QString, QString>> environment, QObject* parent)
    : QObject(parent)
    , m_command(std::move(command))
    , m_arguments(std::move(arguments))
    , m_environment(std::move(environment))
{
}

StdioMCPTransport::~StdioMCPTransport()
{
    if (!m_process) {
        ProcessRuns::runEnded(m_tag); // a start that failed
        return;
    }
    // Without this, the exit awaited below would call onFinished(), and through it the owner's
    // handlers, in the middle of destruction.
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        // Killed outright with no SIGTERM first, because a destructor can't wait out the grace
        // period; the wait below blocks for a second at most.
        ProcessGroups::signalGroup(m_pid, SIGKILL);
        m_process->waitForFinished(1000);
    }
    // Whatever the server left of its run (its group, what left the group)
    // goes with it.
    ProcessRuns::signalMembers(m_pid, m_tag, SIGKILL);
    ProcessRuns::runEnded(m_tag);
}

QString StdioMCPTransport::label() const
{
    // The log lines name the command through this label; the launch errors thrown to the caller
    // carry the command in full.
    return LogRedaction::commandLabel(m_command);
}

QProcessEnvironment StdioMCPTransport::mergedEnvironment(const std::optional<QMap<QString, QString>>& environment)
{
    QProcessEnvironment merged = QProcessEnvironment::systemEnvironment();
    if (environment) {
        // A configured variable replaces Kelm's of the same name entirely: a configured PATH is
        // not joined to the inherited one.
        for (auto it = environment->cbegin(); it != environment->cend(); ++it)
            merged.insert(it.key(), it.value());
    }
    return merged;
}

std::optional<QString> StdioMCPTransport::resolveProgram(const QString& command, const QProcessEnvironment& environment,
                                                         QString* why, int* code)
{
    // "./server" or "tools/server" is taken as a path and never looked up on PATH; "server" is
    // only looked up, even if such a file lies in the current folder.
    if (command.contains(QLatin1Char('/'))) {
        const QFileInfo file(command);
        if (!file.exists()) {
            *why = QString::fromLocal8Bit(std::strerror(ENOENT));
            *code = ENOENT;
            return std::nullopt;
        }
        // A folder exists too, so it gets past the first test and is refused here, as is a file
        // without execute permission.
        if (!file.isFile() || !file.isExecutable()) {
            *why = QString::fromLocal8Bit(std::strerror(EACCES));
            *code = EACCES;
            return std::nullopt;
        }
        return file.absoluteFilePath();
    }
    // As execvp does when PATH is unset.
    const QString path = environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    QStringList folders;
    for (const QString& folder : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Only absolute folders: an empty or relative entry would run
        // whatever happens to lie in Kelm's current folder.
        if (QDir::isAbsolutePath(folder))
            folders << folder;
    }
    // The test for folders matters: given an empty list, findExecutable() would search the PATH of
    // Kelm's own process instead of the child's.
    if (!command.isEmpty() && !folders.isEmpty()) {
        const QString found = QStandardPaths::findExecutable(command, folders);
        if (!found.isEmpty())
            return found;
    }
    *why = QStringLiteral("program not found on PATH");
    *code = ENOENT;
    return std::nullopt;
}

QCoro::Task<void> StdioMCPTransport::start()
{
    mcpTransportLog.notice([&] {
        return QStringLiteral("Starting stdio MCP transport command=%1 arguments=%2 environmentKeys=%3")
            .arg(label())
            .arg(m_arguments.size())
            .arg(m_environment ? m_environment->size() : 0);
    });
    ignoreBrokenPipes();

    // The same environment serves the lookup and the child, so a configured PATH also decides
    // which program is started.
    const QProcessEnvironment environment = mergedEnvironment(m_environment);
    QString why;
    int code = 0;
    const std::optional<QString> program = resolveProgram(m_command, environment, &why, &code);
    if (!program) {
        mcpTransportLog.error([&] {
            return QStringLiteral("Failed to launch MCP transport command=%1 error=%2")
                .arg(label(), LogRedaction::errorSummary(QStringLiteral("ProgramLookup"), code));
        });
        throw launchError(m_command, why);
    }

    auto* process = new QProcess(this);
    process->setProgram(*program);
    process->setArguments(m_arguments);
    // The run's tag: whatever the server starts inherits it, so closing finds
    // even what left the server's group (setsid).
    m_tag = ProcessRuns::newTag();
    // If the start fails from here on, the tag is set while m_process is still null; the
    // destructor's first branch then ends the run.
    QProcessEnvironment tagged = environment;
    tagged.insert(QString::fromLatin1(ProcessRuns::tagVariable), QString::fromLatin1(m_tag));
    process->setProcessEnvironment(tagged);
    // Read before the fork, so that the child can compare it with its parent's id. setpgid(0, 0)
    // makes the child's process id its group id as well, which is why m_pid can serve as both in
    // the calls that signal the group.
    const pid_t kelm = ::getpid();
    process->setChildProcessModifier([kelm] {
        // Between fork and exec: async-signal-safe calls only.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != kelm)
            ::_exit(127); // Kelm died before the line above took effect
    });
    connect(process, &QProcess::readyReadStandardOutput, this, &StdioMCPTransport::onStandardOutput);
    connect(process, &QProcess::readyReadStandardError, this, &StdioMCPTransport::onStandardError);
    connect(process, &QProcess::readChannelFinished, this, [this] {
        mcpTransportLog.info([&] { return QStringLiteral("MCP transport reached EOF command=%1").arg(label()); });
    });
    // Only write errors are handled here: a failed start shows in the result of waitForStarted(),
    // and a crash comes through finished().
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::WriteError)
            onWriteFailed();
    });
    process->start(QIODevice::ReadWrite);
    QPointer<StdioMCPTransport> self(this);
    QPointer<QProcess> guard(process);
    QCoro::Task<bool> starting = qCoro(process).waitForStarted();
    const bool started = co_await starting;
    if (!self || !guard)
        throw launchError(m_command, QStringLiteral("the transport was destroyed"));
    // m_process stays null on this path, so send() throws notConnected and close() finds nothing
    // to end. The error is read before the process object is given up.
    if (!started) {
        const QString reason = process->errorString();
        const int error = int(process->error());
        process->disconnect(this);
        process->deleteLater();
        mcpTransportLog.error([&] {
            return QStringLiteral("Failed to launch MCP transport command=%1 error=%2")
                .arg(label(), LogRedaction::errorSummary(QStringLiteral("QProcess"), error));
        });
        throw launchError(m_command, reason);
    }
    // Until now the output slots returned at once because m_process was null. Bytes that came in
    // the meantime still lie unread in the process and may raise no further signal, hence the
    // queued read below.
    m_process = process;
    m_pid = process->processId();
    m_running = true;
    // Connected only now: an exit before this point is a failed start.
    connect(process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, int(status)); });
    mcpTransportLog.notice([&] {
        return QStringLiteral("MCP transport started command=%1 pid=%2").arg(label()).arg(m_pid);
    });
    // Output that came with the start is read now.
    if (process->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &StdioMCPTransport::onStandardOutput, Qt::QueuedConnection);
    // A child that has already exited emitted finished() before it was connected, so the exit is
    // reported by hand. Being queued after the read above, it lets the last output be delivered
    // before onclose.
    if (process->state() == QProcess::NotRunning)
        QMetaObject::invokeMethod(
            this, [this] { onFinished(m_process->exitCode(), int(m_process->exitStatus())); }, Qt::QueuedConnection);
}

QCoro::Task<void> StdioMCPTransport::send(llm::mcp::JsonRpcMessage message)
{
    if (!m_running || !m_process) {
        mcpTransportLog.error([&] {
            return QStringLiteral("Attempted to send on disconnected MCP transport command=%1").arg(label());
        });
        throw ClientError::notConnected();
    }
    // JSON escapes line breaks inside strings and the compact form adds none between values, so
    // the line feed appended here is the only one and marks the end of the message.
    QByteArray line = message.toCompactJson();
    line.append('\n');
    // One write per message: lines never interleave on the main thread.
    if (m_process->write(line) != line.size()) {
        mcpTransportLog.error([&] {
            return QStringLiteral("Attempted to send on disconnected MCP transport command=%1").arg(label());
        });
        throw ClientError::notConnected();
    }
    // The bytes may still be in QProcess's buffer at this point. A write that fails later arrives
    // as WriteError and ends the connection through onWriteFailed(), not through this call.
    co_return;
}

void StdioMCPTransport::onStandardOutput()
{
    if (!m_process)
        return;
    // Read before the overflow test, so that what a server writes after an overflow is drained and
    // dropped instead of piling up in QProcess.
    const QByteArray bytes = m_process->readAllStandardOutput();
    if (bytes.isEmpty() || m_lines.overflowed())
        return;
    QList<QByteArray> lines;
    // When this is false, `lines` may still hold complete lines from before the overlong one. They
    // are delivered first and the failure is reported after the loop.
    const bool fits = m_lines.append(bytes, &lines);
    QPointer<StdioMCPTransport> self(this);
    for (const QByteArray& line : std::as_const(lines)) {
        if (line.isEmpty())
            continue;
        std::optional<llm::mcp::JsonRpcMessage> message = llm::mcp::JsonRpcMessage::parse(line);
        // Plain text on standard output is skipped and does not end the connection, so a server
        // that prints a banner still works.
        if (!message) {
            mcpTransportLog.debug([&] {
                return QStringLiteral("Skipped non-JSON stdout line from MCP transport command=%1 bytes=%2")
                    .arg(label())
                    .arg(line.size());
            });
            continue;
        }
        if (onmessage)
            onmessage(*message);
        // The handler may have destroyed this transport; no member may be touched then, and the
        // remaining lines are dropped.
        if (!self)
            return;
    }
    if (!fits) {
        mcpTransportLog.error([&] {
            return QStringLiteral("MCP transport stdout line over the limit command=%1 limitBytes=%2")
                .arg(label())
                .arg(maxLineBytes);
        });
        failConnection(ClientError(ClientError::Kind::Protocol,
                                   QStringLiteral("The server wrote a line longer than %1 MiB")
                                       .arg(maxLineBytes / (1024 * 1024))));
    }
}

void StdioMCPTransport::onStandardError()
{
    if (!m_process)
        return;
    const QByteArray bytes = m_process->readAllStandardError();
    if (bytes.isEmpty())
        return;
    // Only the count: a server's diagnostics may hold anything.
    mcpTransportLog.warning([&] {
        return QStringLiteral("MCP transport stderr command=%1 bytes=%2").arg(label()).arg(bytes.size());
    });
}

void StdioMCPTransport::onWriteFailed()
{
    // After close(), an exit or an earlier failure a broken write is expected, and the end is
    // already being reported.
    if (!m_running)
        return;
    mcpTransportLog.error([&] {
        return QStringLiteral("MCP transport write failed command=%1").arg(label());
    });
    failConnection(ClientError(ClientError::Kind::Transport, QStringLiteral("The server closed its input")));
}

void StdioMCPTransport::failConnection(const ClientError& error)
{
    // The first failure wins: later ones, and any that come while closing, are not reported.
    if (m_failing || m_closeRequested)
        return;
    m_failing = true;
    // Cleared before onerror is called, so a handler that sends again gets notConnected.
    m_running = false;
    if (onerror)
        onerror(error);
    endProcessGroup(); // detached; the exit then reports the close
}

void StdioMCPTransport::onFinished(int exitCode, int exitStatus)
{
    if (!m_process)
        return;
    const bool wasRunning = m_running || m_failing;
    m_running = false;
    if (exitStatus == QProcess::NormalExit && exitCode == 0) {
        mcpTransportLog.info([&] {
            return QStringLiteral("MCP transport process exited normally command=%1").arg(label());
        });
    } else {
        mcpTransportLog.warning([&] {
            // For a crash, exitCode holds the signal number: a server ended by SIGKILL is logged
            // as "signal-9".
            const QString status = exitStatus == QProcess::NormalExit ? QString::number(exitCode)
                                                                      : QStringLiteral("signal-%1").arg(exitCode);
            return QStringLiteral("MCP transport process exited with status=%1 command=%2").arg(status, label());
        });
    }
    // The server's own children have no one to talk to any more.
    ProcessRuns::signalMembers(m_pid, m_tag, SIGKILL);
    ProcessRuns::runEnded(m_tag);

    // Only an exit nobody asked for is an error here. After close() none is due, and after
    // failConnection() onerror has already been called; onclose follows in each case.
    if (wasRunning && !m_closeRequested && !m_failing && onerror) {
        onerror(ClientError(ClientError::Kind::Closed,
                            exitStatus == QProcess::NormalExit
                                ? QStringLiteral("The server process exited with status %1").arg(exitCode)
                                : QStringLiteral("The server process was killed by signal %1").arg(exitCode)));
    }
    if (onclose)
        onclose();
}

QCoro::Task<void> StdioMCPTransport::endProcessGroup()
{
    QPointer<StdioMCPTransport> self(this);
    QPointer<QProcess> process(m_process);
    // These copies let the coroutine go on when the transport is destroyed while it sleeps: the
    // steps below use only them and the guarded process pointer.
    const qint64 group = m_pid;
    const QByteArray tag = m_tag;
    if (!process)
        co_return;
    // The server's own exit is not enough: a helper it started may live on, in its group or
    // outside it, and is found by group and tag. A process object that is gone counts as ended.
    const auto finished = [&] {
        return (!process || process->state() == QProcess::NotRunning) && !ProcessRuns::hasLiveMembers(group, tag);
    };
    if (finished())
        co_return;
    ProcessRuns::signalMembers(group, tag, SIGTERM);
    QElapsedTimer timer;
    timer.start();
    // Polled every 10 ms because Kelm gets no exit signal for processes the server started. Once
    // the server itself exits, onFinished() kills what is left, so the full three seconds pass
    // mainly when it ignores SIGTERM.
    while (!finished() && timer.elapsed() < terminateGrace.count())
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (finished())
        co_return;
    ProcessRuns::signalMembers(group, tag, SIGKILL);
    timer.restart();
    // Bounded as well, since a process stuck in the kernel can outlast SIGKILL. With the grace
    // period before it, closing takes about five seconds at worst.
    while (!finished() && timer.elapsed() < 2000)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

QCoro::Task<void> StdioMCPTransport::close()
{
    mcpTransportLog.notice([&] { return QStringLiteral("Closing MCP transport command=%1").arg(label()); });
    // Set before the group is signalled, so that onFinished() takes the coming exit as wanted and
    // calls onclose without onerror.
    m_closeRequested = true;
    m_running = false;
    // A transport that never started has no exit to report, so onclose is not called for it.
    if (!m_process)
        co_return;
    QCoro::Task<void> ending = endProcessGroup();
    co_await ending;
}
