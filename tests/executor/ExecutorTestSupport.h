#pragma once
// Shared helpers of the executor tests: running a coroutine to its end,
// capturing log lines, a temporary store, and small tools.
#include "Core/Persistence/ModelStore.h"
#include "llm/StreamPart.h"
#include "llm/Tool.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace executortest {

template <typename T>
T run(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

// Every Qt log line while it lives, as "category|message".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    // The lines of one Kelm category ("Provider", "Agent", ...), message only.
    QStringList messages(const QString& category) const;
    bool containsText(const QString& text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler m_previous;
};

// A store in a temporary folder, opened like the application opens it.
class TempStore {
public:
    TempStore();
    ModelStore* operator->() const { return m_store.get(); }
    ModelStore& operator*() const { return *m_store; }
    ModelStore* get() const { return m_store.get(); }
    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ModelStore> m_store;
};

// A tool whose description names it and whose call records its input.
llm::Tool recordingTool(const QString& description, QStringList* calls = nullptr,
                        const QString& output = QStringLiteral("done"));

// The names of a tool map, in order.
QStringList names(const llm::ToolMap& tools);

// Short texts for stream parts, for order checks.
QString describe(const llm::StreamPart& part);
QStringList describe(const QList<llm::StreamPart>& parts);

// True when the test runs inside scripts/test-session.sh (a real Secret
// Service on the session bus).
bool inTestSession();

} // namespace executortest
