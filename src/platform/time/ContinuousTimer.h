#pragma once

#include <QObject>

#include <chrono>
#include <memory>

class QSocketNotifier;
class QTimer;

// A single-shot timer on the clock that keeps counting while the computer
// sleeps (CLOCK_BOOTTIME, through a timerfd): a wait of two seconds ends two
// seconds after it began, however much of that the machine spent suspended.
// Qt's own timers run on CLOCK_MONOTONIC, which stops during suspend. Falls
// back to a QTimer where the kernel offers no such timer. Thread of its
// creation only.
class ContinuousTimer : public QObject {
    Q_OBJECT
public:
    explicit ContinuousTimer(QObject* parent = nullptr);
    ~ContinuousTimer() override;

    // (Re)starts the wait; timeout() follows once, after `duration`.
    void start(std::chrono::milliseconds duration);
    void stop();
    bool isActive() const { return m_active; }

    // The timer's file descriptor, or -1 when it runs on the fallback.
    int fileDescriptor() const { return m_fd; }

signals:
    void timeout();

private:
    void fire();

    int m_fd = -1;
    bool m_active = false;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_fallback = nullptr;
};
