#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QSocketNotifier;
class QTimer;

// One program run to its end as a child process that can never hang its
// caller: it starts in a process group of its own with standard input on
// /dev/null and a run tag in its environment (ProcessRuns), its two output
// streams are collected (each up to a cap, the rest read and dropped so the
// child never blocks on a full pipe), and terminate() or the time limit ends
// the whole run, its group and whatever left the group (SIGTERM, then
// SIGKILL after a grace period). Once the child has exited, output still arriving
// from processes it left behind (`server &`) is read for at most
// `drainAfterExit`, then the run is finished.
//
// Everything happens on the thread that owns the object, driven by its
// event loop; nothing blocks.
class ChildProcess : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString program; // an absolute path; no shell, no PATH search
        QStringList arguments;
        qint64 outputCap = 1 << 20; // bytes kept per stream
        std::chrono::milliseconds timeLimit{std::chrono::minutes(2)};
        std::chrono::milliseconds drainAfterExit{1000};
        std::chrono::milliseconds killGrace{2000};
    };

    enum class End {
        running,       // not finished yet
        exited,        // the child called exit; exitStatus holds its status
        signalled,     // a signal ended the child; signal holds it
        timedOut,      // the time limit ended the group
        terminated,    // terminate() ended the group
        failedToStart, // see startError
    };

    struct Result {
        End end = End::running;
        int exitStatus = -1;
        int signal = 0;
        int startError = 0; // errno of a failed start
        QByteArray standardOutput;
        QByteArray standardError;
        qint64 outputBytes = 0; // everything the child wrote, kept or not
        qint64 errorBytes = 0;
        bool outputTruncated = false;
        bool errorTruncated = false;
    };

    // What the kernel takes in one program start: each argument (and each
    // environment entry) below `perString` bytes, and all of them together,
    // with the environment, at most `total`. A start past them fails with
    // E2BIG.
    struct ArgumentLimits {
        qint64 perString = 0;
        qint64 total = 0;
    };
    static ArgumentLimits argumentLimits();

    explicit ChildProcess(Options options, QObject* parent = nullptr);
    // A child still running is killed with its group.
    ~ChildProcess() override;

    // Starts the child. False when it could not be started (result().end is
    // failedToStart, and finished() has been emitted); true otherwise.
    bool start();

    // Ends the child's whole group now; the run finishes as terminated.
    void terminate();

    qint64 processId() const { return m_pid; }
    // The run's tag (ProcessRuns), set by start().
    const QByteArray& runTag() const { return m_tag; }
    bool isFinished() const { return m_result.end != End::running; }
    const Result& result() const { return m_result; }

signals:
    // Emitted once, when the run has ended.
    void finished();

private:
    struct Stream;
    void readStream(Stream& stream);
    void closeStream(Stream& stream);
    void onChildExited();
    void stopGroup(End reason);
    void finishIfDone();
    void finish();

    Options m_options;
    Result m_result;
    qint64 m_pid = -1;
    QByteArray m_tag;
    int m_pidFd = -1;
    bool m_reaped = false;
    End m_stopReason = End::running; // set when terminate() or the time limit ended the group
    std::unique_ptr<Stream> m_out;
    std::unique_ptr<Stream> m_err;
    QSocketNotifier* m_exitNotifier = nullptr;
    QTimer* m_exitPoll = nullptr; // when the kernel offers no pidfd
    QTimer* m_timeLimit = nullptr;
    QTimer* m_drain = nullptr;
};
