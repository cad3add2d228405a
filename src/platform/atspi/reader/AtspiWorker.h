#pragma once

// The one thread that talks to libatspi. libatspi is not thread-safe and its
// calls block on the other application, so every read is a job queued here
// and awaited with a time limit; a job that outlives its limit finishes on
// the worker and its result is dropped.
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <optional>

class AtspiWorker {
public:
    static AtspiWorker& instance();

    template <typename T, typename Job>
    QCoro::Task<std::optional<T>> run(Job job, std::chrono::milliseconds limit)
    {
        const QDeadlineTimer deadline(limit);
        QFuture<T> future = QtConcurrent::run(&m_pool, [this, job, deadline]() mutable -> T {
            prepareThread(deadline);
            return job();
        });
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        if (!future.isFinished()) {
            const auto finished = co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
            if (!finished && !future.isFinished())
                co_return std::nullopt;
        }
        co_return future.result();
    }

    // On the worker: puts libatspi's direct connections to applications on
    // the worker's context, where GLib's default context (Qt's interface
    // thread) never takes their replies.
    static void keepConnectionsOnWorker();

private:
    AtspiWorker();
    // On the worker: connects libatspi once, hands its D-Bus connection a main
    // context of its own, dispatches the events that came in since the last
    // job (they keep libatspi's cache current) and sets the per-call time
    // limit to what is left of the job's.
    void prepareThread(const QDeadlineTimer& deadline);

    QThreadPool m_pool;
    void* m_context = nullptr; // GMainContext*
    bool m_initialized = false;
};
