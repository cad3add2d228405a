#pragma once

#include "Features/SystemTools/SystemToolError.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

// Runs blocking work of a tool (files, the calendar store) on `pool` and
// awaits its text, so the agent's thread never waits on it. What the work
// throws comes back as a SystemToolError with the same text.
template <typename Work>
QCoro::Task<QString> blockingWork(QThreadPool* pool, Work work)
{
    struct Outcome {
        QString text;
        QString error;
        bool failed = false;
    };
    // The future in a statement of its own: g++ 12 mishandles temporaries
    // inside co_await.
    QFuture<Outcome> running = QtConcurrent::run(pool, [work = std::move(work)]() -> Outcome {
        try {
            return Outcome{work(), {}, false};
        } catch (const std::exception& error) {
            return Outcome{{}, QString::fromUtf8(error.what()), true};
        }
    });
    const Outcome outcome = co_await running;
    if (outcome.failed)
        throw SystemToolError::commandFailed(outcome.error);
    co_return outcome.text;
}
