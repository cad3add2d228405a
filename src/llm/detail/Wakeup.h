#pragma once
// An auto-reset event for coroutines on the Qt event loop. Signals are
// connected to wake(); a coroutine loops on "check state, co_await wait()".
// The waiting coroutine is always resumed from the event loop, never from
// inside the signal that woke it, so senders may be deleted by the waiter.
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <utility>

namespace llm::detail {

class Wakeup : public QObject
{
    Q_OBJECT
public:
    void wake()
    {
        m_pending = true;
        schedule();
    }

    // Wakes on every emission of sender's signal while this object lives.
    template<typename Sender, typename Signal>
    void watch(const Sender* sender, Signal signal)
    {
        connect(sender, signal, this, [this] { wake(); });
    }

    struct Awaiter
    {
        Wakeup* w;
        bool await_ready() const noexcept
        {
            if (w->m_pending) {
                w->m_pending = false;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) noexcept { w->m_waiter = h; }
        void await_resume() const noexcept {}
    };

    Awaiter wait() { return Awaiter{this}; }

    // Resumes from the event loop's next turn even when nothing is pending:
    // lets other work run between two slices of a long job.
    struct YieldAwaiter
    {
        Wakeup* w;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept
        {
            w->m_waiter = h;
            w->m_pending = true;
            w->schedule();
        }
        void await_resume() const noexcept {}
    };

    YieldAwaiter yield() { return YieldAwaiter{this}; }

private:
    void schedule()
    {
        if (!m_waiter || m_scheduled)
            return;
        m_scheduled = true;
        // Posted to the application object, so that the waiter may destroy
        // this object while it runs.
        QPointer<Wakeup> self(this);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (!self)
                    return;
                self->m_scheduled = false;
                if (auto h = std::exchange(self->m_waiter, nullptr)) {
                    self->m_pending = false;
                    h.resume();
                }
            },
            Qt::QueuedConnection);
    }

    std::coroutine_handle<> m_waiter;
    bool m_pending = false;
    bool m_scheduled = false;
};

} // namespace llm::detail
