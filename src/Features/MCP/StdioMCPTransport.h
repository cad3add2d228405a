#pragma once

#include "Features/MCP/StdioLineBuffer.h"
#include "llm/mcp/Transport.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <optional>

class QProcess;

// A local MCP server as a child process: one JSON-RPC message per line on
// its standard input and output. Its standard error is only counted in the
// log. Everything runs on the main thread through Qt's process notifiers, so
// neither the client nor the user interface ever waits on the child.
//
// The program is started directly, never through a shell or env: a command
// with a slash is a path (a relative one resolves against the current
// folder), a bare name is looked up on the PATH of the child's environment,
// which is Kelm's own with the configured variables laid over it. The child
// leads a process group of its own and carries a run tag (ProcessRuns), so
// that closing ends whatever it started, even what left the group, and it
// dies with Kelm.
class StdioMCPTransport : public QObject, public llm::mcp::Transport {
    Q_OBJECT
public:
    // A line of output longer than this ends the connection.
    static constexpr qsizetype maxLineBytes = 16 * 1024 * 1024;
    // How long close() waits after SIGTERM before it kills the group.
    static constexpr std::chrono::milliseconds terminateGrace{3000};

    StdioMCPTransport(QString command, QStringList arguments, std::optional<QMap<QString, QString>> environment,
                      QObject* parent = nullptr);
    ~StdioMCPTransport() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> send(llm::mcp::JsonRpcMessage message) override;
    QCoro::Task<void> close() override;

    bool isRunning() const { return m_running; }
    // The child's process id (also its process group), 0 before start.
    qint64 processId() const { return m_pid; }

    // Kelm's environment with `environment` laid over it.
    static QProcessEnvironment mergedEnvironment(const std::optional<QMap<QString, QString>>& environment);
    // The file to run for `command`, or nothing with the reason in `why`
    // and its errno in `code`.
    static std::optional<QString> resolveProgram(const QString& command, const QProcessEnvironment& environment,
                                                 QString* why, int* code);

private:
    void onStandardOutput();
    void onStandardError();
    void onFinished(int exitCode, int exitStatus);
    void onWriteFailed();
    void failConnection(const llm::mcp::ClientError& error);
    // SIGTERM to the group, up to terminateGrace for it to end, then SIGKILL.
    QCoro::Task<void> endProcessGroup();
    QString label() const;

    QString m_command;
    QStringList m_arguments;
    std::optional<QMap<QString, QString>> m_environment;
    QProcess* m_process = nullptr;
    qint64 m_pid = 0;
    QByteArray m_tag; // the run's tag (ProcessRuns)
    bool m_running = false;
    bool m_closeRequested = false;
    bool m_failing = false;
    StdioLineBuffer m_lines{maxLineBytes};
};
