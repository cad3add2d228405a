/*
 * Gives tests a blocking way to run coroutines and a view of child processes. Calls go through
 * QCoro::waitFor, which runs an event loop until the task is done, so a test body can stay a plain
 * function. The process queries share one /proc parser and read afresh on each call, so an answer
 * can be outdated as soon as it returns.
 */
#include "SystemToolsTestSupport.h"

#include "Features/SystemTools/SystemToolError.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

namespace systemtoolstest {

namespace {

// Takes the task by value so this coroutine's frame owns it across the suspension. On a throw,
// output stays nullopt, which tells a failure from an empty result.
QCoro::Task<Outcome> catching(QCoro::Task<QString> task)
{
    Outcome outcome;
    try {
        outcome.output = co_await task;
    } catch (const SystemToolError& error) {
        outcome.errorType = QStringLiteral("SystemToolError");
        outcome.error = error.description();
    } catch (const ProcessLaunchError& error) {
        outcome.errorType = QStringLiteral("ProcessLaunchError");
        outcome.error = error.description();
    } catch (const std::exception& error) {
        outcome.errorType = QStringLiteral("other");
        outcome.error = QString::fromUtf8(error.what());
    }
    co_return outcome;
}

// /proc/PID/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces.
QStringList statFields(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    // The last ')' ends comm even if the name holds one: "12 (a) b) S 1 12" leaves "S 1 12", so
    // index 0 is the state and 2 the process group.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    return QString::fromLatin1(text.mid(close + 2)).split(QLatin1Char(' '));
}

} // namespace

QJsonValue callTool(const llm::Tool& tool, const QJsonValue& input, llm::CancelToken cancel)
{
    return QCoro::waitFor(tool.execute(input, llm::ToolCallContext{QStringLiteral("call_test"), std::move(cancel)}));
}

QString callToolText(const llm::Tool& tool, const QJsonValue& input, llm::CancelToken cancel)
{
    return callTool(tool, input, std::move(cancel)).toString();
}

Outcome outcomeOf(QCoro::Task<QString>&& task)
{
    return QCoro::waitFor(catching(std::move(task)));
}

bool spinUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Returns early when no events are pending, so the loop polls the condition without
        // sleeping.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool processAlive(qint64 pid)
{
    const QStringList fields = statFields(pid);
    // No fields means the stat file could not be read or parsed, as when the process has gone.
    return !fields.isEmpty() && fields.first() != QLatin1String("Z") && fields.first() != QLatin1String("X");
}

QList<qint64> processesInGroup(qint64 group)
{
    QList<qint64> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QStringList fields = statFields(pid);
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && processAlive(pid))
            out.append(pid);
    }
    return out;
}

qint64 pidFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

ScopedEnvironment::ScopedEnvironment(const char* name, const QByteArray& value)
    : m_name(name)
{
    // Telling unset from set-but-empty lets the destructor restore an empty value instead of
    // removing the variable.
    if (qEnvironmentVariableIsSet(name))
        m_previous = qgetenv(name);
    qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_previous)
        qputenv(m_name, *m_previous);
    else
        qunsetenv(m_name);
}

} // namespace systemtoolstest
