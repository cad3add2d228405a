#pragma once
// Shared helpers of the built-in tool tests: calling a tool or the process
// runner to its end, and looking at processes through /proc.
#include "llm/CancelToken.h"
#include "llm/Tool.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace systemtoolstest {

// A tool's output for one call (the wrapper never lets a tool throw).
QJsonValue callTool(const llm::Tool& tool, const QJsonValue& input = QJsonObject(),
                    llm::CancelToken cancel = llm::CancelToken());
// The same, as text.
QString callToolText(const llm::Tool& tool, const QJsonValue& input = QJsonObject(),
                     llm::CancelToken cancel = llm::CancelToken());

// What a runner call ended with: its text, or the thrown error's type and
// description.
struct Outcome {
    std::optional<QString> output;
    QString errorType; // "SystemToolError", "ProcessLaunchError", "other"
    QString error;
};
Outcome outcomeOf(QCoro::Task<QString>&& task);

// Spins the event loop until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs);

// Whether a process with this id still runs (a zombie counts as gone).
bool processAlive(qint64 pid);
// The processes whose process group is `group`.
QList<qint64> processesInGroup(qint64 group);
// Reads a process id a child wrote to `file`; 0 when there is none yet.
qint64 pidFromFile(const QString& file);

// An environment variable set (children inherit it) for this object's life.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    std::optional<QByteArray> m_previous;
};

} // namespace systemtoolstest
