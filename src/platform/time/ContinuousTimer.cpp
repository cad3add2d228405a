/*
 * Runs a one-shot wait on a timerfd, with a QTimer standing in when the descriptor can't be
 * created. The constructor picks one of the two for the object's life, and `m_fd < 0` tells
 * start() and stop() which it was. Both end in fire(), which clears m_active before it emits
 * timeout(), so a slot may call start() again.
 */
#include "platform/time/ContinuousTimer.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

ContinuousTimer::ContinuousTimer(QObject* parent)
    : QObject(parent)
    , m_fd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        m_notifier->setEnabled(false);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            std::uint64_t expirations = 0;
            // Reading the count makes the descriptor unreadable again; only an interrupted read is
            // repeated.
            while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
            }
            fire();
        });
    } else {
        m_fallback = new QTimer(this);
        m_fallback->setSingleShot(true);
        m_fallback->setTimerType(Qt::PreciseTimer);
        connect(m_fallback, &QTimer::timeout, this, &ContinuousTimer::fire);
    }
}

ContinuousTimer::~ContinuousTimer()
{
    if (m_fd >= 0) {
        delete m_notifier; // before its descriptor goes
        ::close(m_fd);
    }
}

void ContinuousTimer::start(std::chrono::milliseconds duration)
{
    m_active = true;
    if (m_fd < 0) {
        m_fallback->start(duration);
        return;
    }
    // A zero value would disarm the timer: the shortest wait is 1 ns.
    const auto ns = std::max<std::int64_t>(std::chrono::nanoseconds(duration).count(), 1);
    itimerspec spec{};
    // tv_nsec must stay below one billion, so 1500 ms becomes 1 s and 500,000,000 ns.
    spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
    spec.it_value.tv_nsec = long(ns % 1'000'000'000);
    ::timerfd_settime(m_fd, 0, &spec, nullptr);
    m_notifier->setEnabled(true);
}

void ContinuousTimer::stop()
{
    m_active = false;
    if (m_fd < 0) {
        m_fallback->stop();
        return;
    }
    itimerspec disarm{};
    ::timerfd_settime(m_fd, 0, &disarm, nullptr);
    m_notifier->setEnabled(false);
}

void ContinuousTimer::fire()
{
    // An expiry delivered after stop() ends here without a signal.
    if (!m_active)
        return;
    m_active = false;
    if (m_notifier)
        m_notifier->setEnabled(false);
    emit timeout();
}
