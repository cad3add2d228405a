/*
 * Makes this process the subreaper and collects zombies that nobody else has waited for. The
 * signal handler only writes a byte to a pipe; a notifier in the event loop drains it and calls
 * reapAdopted(), which notes new zombies and reaps those noted long enough ago. A one-shot timer
 * brings the later look. The notes and the timer have no lock, so reapAdopted() belongs on the
 * thread that ran install().
 */
#include "platform/process/Subreaper.h"

#include "platform/process/ProcessTree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Subreaper {

namespace {

// How long an ended child is left to whoever started it.
constexpr qint64 ownersTimeMs = 1000;

int wakePipe[2] = {-1, -1};
struct sigaction previous {};
bool installed = false;

// When each ended child was first seen unreaped, by the event loop's clock.
QHash<qint64, qint64>& endedSince()
{
    static QHash<qint64, qint64> seen;
    return seen;
}

QElapsedTimer& clock()
{
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer;
}

QTimer* retry = nullptr;

void onChildSignal(int signal, siginfo_t* info, void* context)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 0;
    // A full pipe makes this fail without harm: the bytes already in it will wake the loop.
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
    // Whoever handled SIGCHLD before still gets it.
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        // SIG_DFL and SIG_IGN are markers, not functions that can be called.
        previous.sa_handler(signal);
    }
}

bool anyEndedChild()
{
    // Zeroed because waitid() with WNOHANG also returns 0 when no child has ended; si_pid then
    // stays 0.
    siginfo_t info{};
    // WNOWAIT: only looks; the child stays for whoever reaps it.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

} // namespace

void reapAdopted()
{
    QHash<qint64, qint64>& seen = endedSince();
    if (!anyEndedChild()) {
        seen.clear();
        return;
    }
    const qint64 now = clock().elapsed();
    const qint64 self = ::getpid();
    QHash<qint64, qint64> stillEnded;
    bool waiting = false;
    for (const ProcessTree::Process& process : ProcessTree::snapshot()) {
        if (process.parent != self || process.live())
            continue;
        // Example: first seen at 5000 ms, a zombie is kept. Another signal at 5400 finds 400 <
        // 1000, keeps the time 5000 and restarts the timer, which fires near 6400; 1400 >= 1000,
        // so it is reaped.
        const qint64 since = seen.value(process.pid, now);
        if (now - since >= ownersTimeMs) {
            // Waits for this pid alone, as -1 could take the status of a child whose owner still
            // wants it.
            int status = 0;
            ::waitpid(pid_t(process.pid), &status, WNOHANG);
            continue;
        }
        stillEnded.insert(process.pid, since);
        waiting = true;
    }
    // Drops pids that are gone, so a reused pid does not inherit an old time.
    seen = stillEnded;
    if (waiting && retry)
        retry->start(int(ownersTimeMs));
}

bool install()
{
    if (installed)
        return true;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return false;
    installed = true;
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return true; // adopted children are then reaped only when asked
    QObject* context = QCoreApplication::instance();
    auto* notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        // Many signals may have queued bytes; emptying the non-blocking pipe turns them into one
        // pass.
        char bytes[64];
        while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
        }
        reapAdopted();
    });
    retry = new QTimer(context);
    retry->setSingleShot(true);
    QObject::connect(retry, &QTimer::timeout, context, [] { reapAdopted(); });

    // The handler goes in last, once the pipe it writes to and the notifier exist.
    struct sigaction action {};
    action.sa_sigaction = onChildSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, &previous);
    return true;
}

bool isInstalled()
{
    return installed;
}

} // namespace Subreaper
