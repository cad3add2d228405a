#include "App/QuitSignals.h"

#include "App/ChildProcesses.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/PendingSaves.h"
#include "Core/Persistence/StoreWriteGate.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

using namespace std::chrono_literals;

int signalPipe[2] = {-1, -1};   // to the event loop
int watchdogPipe[2] = {-1, -1}; // to the watchdog thread
std::atomic<bool> signalled{false};
// Held by whoever ends the process: the watchdog, or the ordinary exit once
// it is past Kelm's own teardown. Never released; a plain pthread mutex has no
// destructor that the exit could run under the watchdog.
pthread_mutex_t endLock = PTHREAD_MUTEX_INITIALIZER;

void onSignal(int signal)
{
    const char byte = char(signal);
    const int saved = errno;
    signalled.store(true, std::memory_order_relaxed);
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    written = ::write(watchdogPipe[1], &byte, 1);
    errno = saved;
}

// Waits for one byte on the watchdog pipe, at most `timeout` (forever when
// negative). Returns the signal number, or 0 on timeout.
int waitForSignal(int timeoutMs)
{
    pollfd fd{watchdogPipe[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        char byte = 0;
        if (::read(watchdogPipe[0], &byte, 1) == 1)
            return byte;
    }
}

// Logs what the quit could not wait for and keeps its names, so the next
// start tells the user.
void logUnsaved(const QString& when)
{
    const QStringList unsaved = PendingSaves::descriptions();
    for (const QString& what : unsaved)
        appLog.error([&] { return QStringLiteral("%1 before it was saved: %2").arg(when, what); });
    // Kept once: the watchdog may end a quit that already kept them.
    static std::atomic<bool> kept{false};
    if (!unsaved.isEmpty() && !kept.exchange(true))
        PendingSaves::keepUnsavedForNextStart(PendingSaves::shownNames());
}

std::atomic<bool> quitting{false};

[[noreturn]] void endNow(int signal)
{
    // Once the ordinary exit holds this, the process is going anyway: the
    // statics used below may already be destroyed, so wait here for the end.
    pthread_mutex_lock(&endLock);
    logUnsaved(QStringLiteral("Ending"));
    // A write that began is committed first; none starts after it.
    const bool storeIdle = StoreWriteGate::closeFor(300ms);
    const ChildProcesses::Outcome children = ChildProcesses::endAll(150ms);
    appLog.notice([&] {
        return QStringLiteral("Ending without the interface thread signal=%1 storeIdle=%2 children=%3")
            .arg(signal)
            .arg(storeIdle ? QStringLiteral("true") : QStringLiteral("false"))
            .arg(children.terminated + children.killed);
    });
    AppLogStore::shared().flushFor(100ms);
    ::_exit(0);
}

void watch()
{
    const int first = waitForSignal(-1);
    const auto signalled = std::chrono::steady_clock::now();
    // The event loop now has its chance to quit the ordinary way; a second
    // signal, or none of that within the patience, ends the process here.
    int second = waitForSignal(int(QuitSignals::patience.count()));
    // Finished turns still being saved get longer; once they are stored the
    // ordinary quit begins, and gets its patience again.
    bool waitedForSaves = false;
    while (!second && PendingSaves::count() > 0
           && std::chrono::steady_clock::now() - signalled < QuitSignals::savePatience) {
        waitedForSaves = true;
        second = waitForSignal(20);
    }
    if (!second && waitedForSaves)
        second = waitForSignal(int(QuitSignals::patience.count()));
    endNow(second ? second : first);
}

// Quits the event loop once no finished turn is left to save, or at the
// deadline.
void quitWhenSaved(std::chrono::steady_clock::time_point deadline)
{
    if (PendingSaves::count() > 0 && std::chrono::steady_clock::now() < deadline) {
        QTimer::singleShot(20, QCoreApplication::instance(), [deadline] { quitWhenSaved(deadline); });
        return;
    }
    logUnsaved(QStringLiteral("Quitting"));
    QCoreApplication::quit();
}

} // namespace

namespace QuitSignals {

void install(QObject* context)
{
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    if (::pipe2(watchdogPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
            const int signal = byte;
            appLog.notice([&] { return QStringLiteral("Quitting on signal=%1").arg(signal); });
        }
        // A second signal is the watchdog's to act on.
        QuitSignals::quit();
    });
    std::thread(watch).detach();
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void quit()
{
    if (quitting.exchange(true))
        return;
    // A chat that keeps a failed turn for its next save saves it now.
    emit PendingSaves::QuitNotice::shared().quitBegins();
    if (const int pending = PendingSaves::count(); pending > 0)
        appLog.notice([&] { return QStringLiteral("Quit waits for finished turns to be saved count=%1").arg(pending); });
    quitWhenSaved(std::chrono::steady_clock::now() + QuitSignals::savePatience);
}

void leaving()
{
    pthread_mutex_lock(&endLock);
}

bool received()
{
    return signalled.load(std::memory_order_relaxed);
}

} // namespace QuitSignals
