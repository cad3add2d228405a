#pragma once
// Helpers of the MCP tests: awaiting tasks that may throw, waiting on the
// event loop, the test server and the reference server from npm.
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace mcptest {

// QCoro::waitFor never returns when the task throws; this rethrows instead.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    auto wrap = [](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(t);
        } catch (...) {
            err = std::current_exception();
            co_return std::nullopt;
        }
    };
    std::optional<T> result = QCoro::waitFor(wrap(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<void>&& task)
{
    std::exception_ptr error;
    auto wrap = [](QCoro::Task<void> t, std::exception_ptr& err) -> QCoro::Task<bool> {
        try {
            co_await std::move(t);
        } catch (...) {
            err = std::current_exception();
        }
        co_return true;
    };
    QCoro::waitFor(wrap(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

using testsupport::waitUntil;

// True while the process runs (a zombie has ended).
inline bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

inline QString testServer()
{
    return QStringLiteral(KELM_MCP_TEST_SERVER);
}

// The reference server's entry script, or empty when it isn't installed.
// Where CI is set its absence is a failure, not a skip.
inline QString referenceServer()
{
    const QString script = QStringLiteral(KELM_MCP_PEER_DIR)
        + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    return QFileInfo::exists(script) ? script : QString();
}

#define KELM_REQUIRE_REFERENCE_SERVER(script)                                                                  \
    const QString script = mcptest::referenceServer();                                                         \
    if (script.isEmpty()) {                                                                                    \
        if (!qEnvironmentVariableIsEmpty("CI"))                                                                \
            FAIL() << "the reference MCP server is not installed in " KELM_MCP_PEER_DIR                        \
                      " (scripts/mcp-peer.sh)";                                                                \
        GTEST_SKIP() << "the reference MCP server is not installed in " KELM_MCP_PEER_DIR                      \
                        "; scripts/mcp-peer.sh installs it from the npm registry";                             \
    }

} // namespace mcptest
