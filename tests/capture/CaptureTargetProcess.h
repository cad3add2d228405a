#pragma once

// Starts the capture target application as a child process and waits until
// it shows its window and answers on the accessibility bus.
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

// Runs a task to its end in a nested event loop and gives its result,
// throwing what it threw (QCoro::waitFor would wait forever on an exception).
template <typename T>
T awaitTask(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    auto run = [](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(t);
        } catch (...) {
            err = std::current_exception();
            co_return std::nullopt;
        }
    };
    std::optional<T> result = QCoro::waitFor(run(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

class CaptureTargetProcess {
public:
    explicit CaptureTargetProcess(QStringList arguments = {});
    ~CaptureTargetProcess();

    bool isReady() const { return m_pid > 0; }
    qint32 pid() const { return m_pid; }
    QProcess& process() { return *m_process; }

private:
    std::unique_ptr<QProcess> m_process;
    qint32 m_pid = 0;
};

// Lines logged through FeatureLogger while an instance lives: "<category>: <message>".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& category, const QString& text) const;
};
