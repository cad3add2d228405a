/*
 * Implements the speech timers with single-shot QTimers: the clock makes one timer object per
 * call, and destroying that object cancels the action.
 */
#include "Features/SpeechToText/SpeechClock.h"

#include <QTimer>

namespace {

class QtSpeechTimer : public SpeechTimer {
public:
    QtSpeechTimer(std::chrono::milliseconds delay, std::function<void()> action)
        : m_timer(new QTimer)
    {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        // The QTimer is also the context object, so the connection and the stored action go away
        // with it.
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [action = std::move(action)] { action(); });
        m_timer->start(delay);
    }

    // The action may drop its own timer; the QTimer goes later, never
    // during its own signal.
    ~QtSpeechTimer() override
    {
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    // Has no parent; the destructor's deleteLater() frees it.
    QTimer* m_timer;
};

class QtSpeechClock : public SpeechClock {
public:
    std::unique_ptr<SpeechTimer> start(std::chrono::milliseconds delay, std::function<void()> action) override
    {
        return std::make_unique<QtSpeechTimer>(delay, std::move(action));
    }
};

} // namespace

std::unique_ptr<SpeechClock> makeSystemSpeechClock()
{
    return std::make_unique<QtSpeechClock>();
}
