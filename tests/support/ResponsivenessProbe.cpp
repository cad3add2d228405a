/*
 * A helper thread posts one event at a time to the application's thread and measures, on that
 * thread's CPU clock and on the monotonic clock, how long the event goes unanswered. Both threads
 * record into one Impl under its mutex, and the readers take the same mutex. The posted event
 * holds only a weak reference to Impl, so one delivered after the probe is gone does nothing. The
 * memory functions are separate and go through /proc/self.
 */
#include "ResponsivenessProbe.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

double nowMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// `name` has to include the colon, since the number is read from right behind it. The kernel gives
// kB: "VmRSS: 2048 kB" yields 2048 * 1024 = 2097152 bytes. Returns -1 when the file can't be
// opened or no line starts with `name`.
qint64 statusField(const char* name)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

struct ResponsivenessProbe::Impl {
    clockid_t mainClock{};
    std::mutex mutex;
    double worstCpu = 0;
    double worstWall = 0;
    int answered = 0;
    // The event in flight: when it was posted.
    bool inFlight = false;
    bool stackTaken = false;
    double postedCpu = 0;
    double postedWall = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

ResponsivenessProbe::ResponsivenessProbe(std::chrono::milliseconds interval)
    : d(std::make_shared<Impl>())
{
    // Set before the helper thread starts, because that thread reads this thread's CPU time
    // through the clock id.
    pthread_getcpuclockid(pthread_self(), &d->mainClock);
    std::weak_ptr<Impl> weak = d;
    d->thread = std::thread([weak, interval, raw = d.get()] {
        while (!raw->stop.load()) {
            std::this_thread::sleep_for(interval);
            std::shared_ptr<Impl> impl = weak.lock();
            if (!impl)
                return;
            std::unique_lock lock(impl->mutex);
            const double cpu = nowMs(impl->mainClock);
            const double wall = nowMs(CLOCK_MONOTONIC);
            // No second event is posted while one waits. A long stall raises the worst values at
            // each tick, so they can be read before the event is handled.
            if (impl->inFlight) {
                // Still waiting: it already counts.
                impl->worstCpu = std::max(impl->worstCpu, cpu - impl->postedCpu);
                impl->worstWall = std::max(impl->worstWall, wall - impl->postedWall);
                // For looking into a stall: KELM_PROBE_STACKS=<ms> prints the
                // interface thread's stack (with gdb) once an event has waited
                // that long, a few times per process.
                static const int stackAfter = qEnvironmentVariableIntValue("KELM_PROBE_STACKS");
                static int stacksLeft = 5;
                if (stackAfter > 0 && stacksLeft > 0 && !impl->stackTaken && cpu - impl->postedCpu > stackAfter) {
                    impl->stackTaken = true;
                    --stacksLeft;
                    const QByteArray command = "gdb -p " + QByteArray::number(qint64(getpid()))
                                               + " -batch -ex 'thread 1' -ex 'bt 40' 2>/dev/null | grep '^#' >&2";
                    // Unlocked first: the command may run for long, and the event's handler and
                    // the readers need this mutex.
                    lock.unlock();
                    [[maybe_unused]] const int status = std::system(command.constData());
                }
                continue;
            }
            impl->stackTaken = false;
            impl->inFlight = true;
            impl->postedCpu = cpu;
            impl->postedWall = wall;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak] {
                    std::shared_ptr<Impl> impl = weak.lock();
                    if (!impl)
                        return;
                    std::lock_guard lock(impl->mutex);
                    // Measured again here, since the wait ended somewhere between two ticks of the
                    // helper thread.
                    impl->worstCpu = std::max(impl->worstCpu, nowMs(impl->mainClock) - impl->postedCpu);
                    impl->worstWall = std::max(impl->worstWall, nowMs(CLOCK_MONOTONIC) - impl->postedWall);
                    impl->inFlight = false;
                    ++impl->answered;
                },
                Qt::QueuedConnection);
        }
    });
}

ResponsivenessProbe::~ResponsivenessProbe()
{
    // The flag is seen after the current sleep, so the join can take about one interval. `raw`
    // stays valid in the thread because Impl outlives the join.
    d->stop.store(true);
    if (d->thread.joinable())
        d->thread.join();
}

double ResponsivenessProbe::worstCpuMs() const
{
    std::lock_guard lock(d->mutex);
    return d->worstCpu;
}

double ResponsivenessProbe::worstWallMs() const
{
    std::lock_guard lock(d->mutex);
    return d->worstWall;
}

int ResponsivenessProbe::answered() const
{
    std::lock_guard lock(d->mutex);
    return d->answered;
}

void ResponsivenessProbe::reset()
{
    std::lock_guard lock(d->mutex);
    // An event in flight keeps its posting time, so its wait from before the reset counts again at
    // the next tick.
    d->worstCpu = d->worstWall = 0;
    d->answered = 0;
}

QString ResponsivenessProbe::summary() const
{
    std::lock_guard lock(d->mutex);
    return QStringLiteral("worst wait: %1 ms of interface-thread CPU time, %2 ms of wall time; %3 events answered")
        .arg(d->worstCpu, 0, 'f', 1)
        .arg(d->worstWall, 0, 'f', 1)
        .arg(d->answered);
}

qint64 residentMemory()
{
    return statusField("VmRSS:");
}

qint64 peakMemory()
{
    return statusField("VmHWM:");
}

void resetPeakMemory()
{
    // Writing 5 makes the kernel set VmHWM back to the present resident size. If the file can't be
    // opened, the old peak stays.
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}
