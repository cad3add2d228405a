#include "ResponsivenessProbe.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <ctime>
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
    double postedCpu = 0;
    double postedWall = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

ResponsivenessProbe::ResponsivenessProbe(std::chrono::milliseconds interval)
    : d(std::make_shared<Impl>())
{
    pthread_getcpuclockid(pthread_self(), &d->mainClock);
    std::weak_ptr<Impl> weak = d;
    d->thread = std::thread([weak, interval, raw = d.get()] {
        while (!raw->stop.load()) {
            std::this_thread::sleep_for(interval);
            std::shared_ptr<Impl> impl = weak.lock();
            if (!impl)
                return;
            std::lock_guard lock(impl->mutex);
            const double cpu = nowMs(impl->mainClock);
            const double wall = nowMs(CLOCK_MONOTONIC);
            if (impl->inFlight) {
                // Still waiting: it already counts.
                impl->worstCpu = std::max(impl->worstCpu, cpu - impl->postedCpu);
                impl->worstWall = std::max(impl->worstWall, wall - impl->postedWall);
                continue;
            }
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
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}
