#include "platform/process/ChildProcess.h"

#include "platform/process/ProcessRuns.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

struct ChildProcess::Stream {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QByteArray* kept = nullptr;
    qint64* total = nullptr;
    bool* truncated = nullptr;
};

namespace {

constexpr qsizetype readChunk = 64 * 1024;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    return -1;
}

// Signals a program expects at their default action, whatever Kelm itself
// ignores or handles (an ignored SIGPIPE would be inherited across exec and
// break pipelines such as `yes | head`).
sigset_t defaultedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                    SIGTTOU, SIGXFSZ})
        sigaddset(&set, sig);
    return set;
}

// Starts `program` as the leader of a process group of its own, with
// standard input on /dev/null, its output streams on the two pipes, the
// signals a program expects at their defaults, and a parent-death signal:
// should Kelm be killed (or crash), the leader is killed with it rather
// than left running under init. Gives 0 and the child's id, or the errno of
// the failed start (the child is reaped then).
int spawnLeader(const char* program, char* const* argv, char* const* envp, int outFd, int errFd, pid_t* pid)
{
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const sigset_t defaults = defaultedSignals();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        // Between fork and exec: async-signal-safe calls only.
        int error = 0;
        ::setpgid(0, 0);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&defaults, sig) == 1)
                ::sigaction(sig, &byDefault, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127); // Kelm died before the line above took effect
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0
            || ::dup2(errFd, STDERR_FILENO) < 0) {
            error = errno;
        } else {
            if (input > STDERR_FILENO)
                ::close(input);
            ::execve(program, argv, envp);
            error = errno;
        }
        while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    // The report's write end closes at exec: nothing to read means started.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == ssize_t(sizeof error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return error != 0 ? error : ENOEXEC;
    }
    *pid = child;
    return 0;
}

} // namespace

ChildProcess::ChildProcess(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_out(std::make_unique<Stream>())
    , m_err(std::make_unique<Stream>())
{
    m_out->kept = &m_result.standardOutput;
    m_out->total = &m_result.outputBytes;
    m_out->truncated = &m_result.outputTruncated;
    m_err->kept = &m_result.standardError;
    m_err->total = &m_result.errorBytes;
    m_err->truncated = &m_result.errorTruncated;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_reaped) {
        ProcessRuns::signalMembers(m_pid, m_tag, SIGKILL);
        int status = 0;
        while (::waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
    ProcessRuns::runEnded(m_tag);
    closeFd(m_out->fd);
    closeFd(m_err->fd);
    closeFd(m_pidFd);
}

ChildProcess::ArgumentLimits ChildProcess::argumentLimits()
{
    // As the kernel reckons them: a string of 32 pages, and a quarter of the
    // stack limit in all, kept between 128 KiB and three quarters of 8 MiB.
    ArgumentLimits limits;
    limits.perString = 32 * qint64(::sysconf(_SC_PAGESIZE));
    qint64 total = 6 * 1024 * 1024;
    struct rlimit stack {};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        total = std::min<qint64>(total, qint64(stack.rlim_cur / 4));
    limits.total = std::max<qint64>(total, 128 * 1024);
    return limits;
}

bool ChildProcess::start()
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        m_result.startError = errno;
        m_result.end = End::failedToStart;
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return false;
    }

    const QByteArray program = QFile::encodeName(m_options.program);
    std::vector<QByteArray> storage;
    storage.reserve(size_t(m_options.arguments.size()) + 1);
    storage.push_back(program);
    for (const QString& argument : m_options.arguments)
        storage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    // Kelm's environment with the run's tag, which whatever the child starts
    // inherits.
    m_tag = ProcessRuns::newTag();
    const QByteArray tagEntry = QByteArray(ProcessRuns::tagVariable) + '=' + m_tag;
    const QByteArray tagPrefix = QByteArray(ProcessRuns::tagVariable) + '=';
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, tagPrefix.constData(), size_t(tagPrefix.size())) != 0)
            envp.push_back(*entry);
    }
    envp.push_back(const_cast<char*>(tagEntry.constData()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = spawnLeader(program.constData(), argv.data(), envp.data(), outPipe[1], errPipe[1], &pid);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (spawnError != 0) {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        m_result.startError = spawnError;
        m_result.end = End::failedToStart;
        return false;
    }
    ProcessRuns::runStarted(m_tag, pid);
    m_pid = pid;

    for (auto [stream, fd] : {std::pair{m_out.get(), outPipe[0]}, std::pair{m_err.get(), errPipe[0]}}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        stream->fd = fd;
        stream->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(stream->notifier, &QSocketNotifier::activated, this, [this, stream] { readStream(*stream); });
    }

    m_pidFd = openPidFd(pid);
    if (m_pidFd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &ChildProcess::onChildExited);
    } else {
        m_exitPoll = new QTimer(this);
        connect(m_exitPoll, &QTimer::timeout, this, &ChildProcess::onChildExited);
        m_exitPoll->start(10);
    }

    m_timeLimit = new QTimer(this);
    m_timeLimit->setSingleShot(true);
    connect(m_timeLimit, &QTimer::timeout, this, [this] { stopGroup(End::timedOut); });
    m_timeLimit->start(m_options.timeLimit);
    return true;
}

void ChildProcess::terminate()
{
    stopGroup(End::terminated);
}

void ChildProcess::stopGroup(End reason)
{
    if (isFinished() || m_pid <= 0 || m_stopReason != End::running)
        return;
    m_stopReason = reason;
    // The whole run: its group and whatever left the group (setsid).
    const qint64 group = m_pid;
    const QByteArray tag = m_tag;
    ProcessRuns::signalMembers(group, tag, SIGTERM);
    // Whatever ignores SIGTERM is killed after the grace period, even when
    // this object is gone by then.
    QTimer::singleShot(m_options.killGrace, [group, tag] { ProcessRuns::signalMembers(group, tag, SIGKILL); });
}

void ChildProcess::readStream(Stream& stream)
{
    if (stream.fd < 0)
        return;
    char buffer[readChunk];
    for (;;) {
        const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n > 0) {
            *stream.total += n;
            const qint64 room = m_options.outputCap - stream.kept->size();
            if (room > 0)
                stream.kept->append(buffer, qsizetype(std::min<qint64>(room, n)));
            if (n > room)
                *stream.truncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeStream(stream); // end of file, or an error that ends the stream
        finishIfDone();
        return;
    }
}

void ChildProcess::closeStream(Stream& stream)
{
    if (stream.notifier) {
        stream.notifier->setEnabled(false);
        stream.notifier->deleteLater();
        stream.notifier = nullptr;
    }
    closeFd(stream.fd);
}

void ChildProcess::onChildExited()
{
    if (m_reaped)
        return;
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return; // still running (the poll fallback)
    m_reaped = true;
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    if (m_exitPoll)
        m_exitPoll->stop();
    closeFd(m_pidFd);
    if (got > 0 && WIFEXITED(status)) {
        m_result.exitStatus = WEXITSTATUS(status);
    } else if (got > 0 && WIFSIGNALED(status)) {
        m_result.signal = WTERMSIG(status);
    }
    readStream(*m_out);
    readStream(*m_err);
    if (isFinished())
        return;
    // Processes the child left behind may hold the pipes open for as long
    // as they run: read what they write for a short while, then stop.
    m_drain = new QTimer(this);
    m_drain->setSingleShot(true);
    connect(m_drain, &QTimer::timeout, this, [this] {
        readStream(*m_out);
        readStream(*m_err);
        if (!isFinished())
            finish();
    });
    m_drain->start(m_options.drainAfterExit);
    finishIfDone();
}

void ChildProcess::finishIfDone()
{
    if (!isFinished() && m_reaped && m_out->fd < 0 && m_err->fd < 0)
        finish();
}

void ChildProcess::finish()
{
    closeStream(*m_out);
    closeStream(*m_err);
    if (m_timeLimit)
        m_timeLimit->stop();
    if (m_drain)
        m_drain->stop();
    if (m_stopReason != End::running)
        m_result.end = m_stopReason;
    else if (m_result.signal != 0)
        m_result.end = End::signalled;
    else
        m_result.end = End::exited;
    emit finished();
}
