/*
 * Drives an AgentStream to its end on a nested event loop and turns the parts it yields into text
 * or typed lookups. A test hands the stream to collect, then passes the gathered parts to describe
 * or only to compare order, or to find and findLast to look into one kind of part. The helpers
 * share no state, and the lookups point into the caller's list instead of copying.
 */
#pragma once
// Helpers for reading agent streams in tests: collect every part (with a
// watchdog so a hang fails instead of blocking) and describe parts as short
// texts for order checks.
#include "llm/Agent.h"

#include <QCoro/QCoroTask>
#include <QJsonDocument>
#include <QStringList>
#include <QTimer>

namespace llmtest {

inline QString compact(const QJsonValue& v)
{
    return llm::jsonToCompactText(v);
}

// Picks the text at compile time by the part's type, so a type added to StreamPart needs its own
// branch here. A call of tool "add" with id "c1" reads "call:add#c1 " followed by its input as
// JSON. Tests compare these texts literally, so changing a format breaks them.
inline QString describe(const llm::StreamPart& part)
{
    using namespace llm;
    return std::visit(
        [](const auto& p) -> QString {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, StartStep>) return "start-step";
            else if constexpr (std::is_same_v<T, TextStart>) return "text-start";
            else if constexpr (std::is_same_v<T, TextDelta>) return "text:" + p.text;
            else if constexpr (std::is_same_v<T, TextEnd>) return "text-end";
            else if constexpr (std::is_same_v<T, ReasoningStart>) return "reasoning-start";
            else if constexpr (std::is_same_v<T, ReasoningDelta>) return "reasoning:" + p.text;
            else if constexpr (std::is_same_v<T, ReasoningEnd>) return "reasoning-end";
            else if constexpr (std::is_same_v<T, ToolInputStart>) return "input-start:" + p.toolName + "#" + p.toolCallId;
            else if constexpr (std::is_same_v<T, ToolInputDelta>) return "input:" + p.delta;
            else if constexpr (std::is_same_v<T, ToolInputEnd>) return "input-end#" + p.toolCallId;
            else if constexpr (std::is_same_v<T, ToolCall>) return "call:" + p.toolName + "#" + p.toolCallId + " " + compact(p.input);
            else if constexpr (std::is_same_v<T, ToolResult>) return "result:" + p.toolName + "#" + p.toolCallId + " " + compact(p.output);
            else if constexpr (std::is_same_v<T, ToolError>) return "tool-error:" + p.toolName + "#" + p.toolCallId + " " + p.error.message;
            else if constexpr (std::is_same_v<T, FinishStep>) return "finish-step:" + finishReasonText(p.finishReason);
            else if constexpr (std::is_same_v<T, Finish>) return "finish:" + finishReasonText(p.finishReason);
            else if constexpr (std::is_same_v<T, ErrorPart>) return "error:" + p.error.description();
            else if constexpr (std::is_same_v<T, Abort>) return "abort";
        },
        part);
}

inline QStringList describe(const QList<llm::StreamPart>& parts)
{
    QStringList out;
    for (const auto& p : parts)
        out.append(describe(p));
    return out;
}

// Parts of these kinds only, described.
inline QStringList only(const QList<llm::StreamPart>& parts, const QStringList& prefixes)
{
    QStringList out;
    for (const auto& p : parts) {
        const QString d = describe(p);
        // Prefixes match the described text: "text:" keeps the deltas, while "text" also keeps
        // text-start and text-end. The break keeps a part that matches two prefixes from being
        // added twice.
        for (const auto& prefix : prefixes)
            if (d.startsWith(prefix)) {
                out.append(d);
                break;
            }
    }
    return out;
}

// After a timeout, parts still holds what was read, so check timedOut before relying on the list
// being complete.
struct Collected
{
    QList<llm::StreamPart> parts;
    bool timedOut = false;
};

// Reads the stream to its end. onPart may act on each part as it arrives
// (cancel, say). After timeoutMs the run is cancelled and timedOut set.
inline Collected collect(llm::AgentStream& stream, std::function<void(const llm::StreamPart&)> onPart = {},
                         int timeoutMs = 15000)
{
    Collected out;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Cancelling does not leave the loop below by itself: reading goes on until next() yields
    // nothing, so parts that follow the cancel are collected as well.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        out.timedOut = true;
        stream.cancel();
    });
    watchdog.start(timeoutMs);
    // The coroutine reaches its captures through this lambda object, so the lambda must outlive
    // the task. Keeping it in a named local until waitFor returns ensures that.
    auto reader = [&]() -> QCoro::Task<> {
        while (auto part = co_await stream.next()) {
            // onPart must run before the move, which leaves the part emptied.
            if (onPart)
                onPart(*part);
            out.parts.append(std::move(*part));
        }
    };
    // waitFor runs an event loop, which the watchdog timer needs in order to fire.
    QCoro::waitFor(reader());
    return out;
}

// Gives the first part of type T, or null if there is none. The pointer is into the list, so the
// list must outlive it and stay unchanged; don't pass a temporary and keep the result.
template<typename T>
const T* find(const QList<llm::StreamPart>& parts)
{
    for (const auto& p : parts)
        if (const T* t = std::get_if<T>(&p))
            return t;
    return nullptr;
}

// Searches from the back, for kinds that can occur more than once, such as the FinishStep of the
// last step. The same lifetime rule as for find applies.
template<typename T>
const T* findLast(const QList<llm::StreamPart>& parts)
{
    for (auto it = parts.crbegin(); it != parts.crend(); ++it)
        if (const T* t = std::get_if<T>(&*it))
            return t;
    return nullptr;
}

} // namespace llmtest
