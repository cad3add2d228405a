#pragma once
// Runs a QCoro task to its end in a test, spinning the event loop, and keeps
// its value or the text of what it threw (QCoro::waitFor never returns when a
// task throws).
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QString>

#include <exception>
#include <optional>

namespace awaittask {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::optional<QString> error; // what() of the exception
    bool finished = false;
};

namespace detail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, Outcome<T>* outcome)
{
    try {
        T value = co_await task;
        outcome->value = std::move(value);
    } catch (const std::exception& error) {
        outcome->error = QString::fromUtf8(error.what());
    }
    outcome->finished = true;
}
} // namespace detail

template <typename T>
Outcome<T> run(QCoro::Task<T>&& task, int timeoutMs = 120000)
{
    Outcome<T> outcome;
    auto capturing = detail::capture(std::move(task), &outcome);
    QDeadlineTimer deadline(timeoutMs);
    while (!outcome.finished && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return outcome;
}

} // namespace awaittask
