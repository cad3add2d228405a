#pragma once
// The typed parts an agent run streams. A run yields, per step:
//   StartStep, then text / reasoning / tool-input / ToolCall parts as the
//   model produces them, then for each tool call in order a ToolResult or a
//   ToolError, then FinishStep.
// and ends with exactly one of: Finish (success), ErrorPart (failure) or
// Abort (cancelled).
#include "llm/Error.h"
#include "llm/Message.h"

#include <QString>
#include <optional>
#include <variant>

namespace llm {

enum class FinishReason { Stop, Length, ContentFilter, ToolCalls, Error, Other };

// "stop", "length", "content-filter", "tool-calls", "error", "other".
QString finishReasonText(FinishReason reason);

struct Usage
{
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> totalTokens;
    std::optional<qint64> reasoningTokens;
    std::optional<qint64> cachedInputTokens;

    // Field-wise sum; a field stays absent only when absent on both sides.
    Usage& operator+=(const Usage& other);
    bool operator==(const Usage&) const = default;
};

struct StartStep {};
struct TextStart { QString id; };
struct TextDelta { QString id; QString text; };
struct TextEnd { QString id; };
struct ReasoningStart { QString id; };
struct ReasoningDelta { QString id; QString text; };
struct ReasoningEnd { QString id; };
struct ToolInputStart { QString toolCallId; QString toolName; };
struct ToolInputDelta { QString toolCallId; QString delta; };
struct ToolInputEnd { QString toolCallId; };
// The model asked for a tool. input is the parsed arguments; when they were
// not valid JSON it is a string holding the raw text (and a ToolError follows).
struct ToolCall { QString toolCallId; QString toolName; JsonValue input; };
struct ToolResult { QString toolCallId; QString toolName; JsonValue input; JsonValue output; };
struct ToolError { QString toolCallId; QString toolName; JsonValue input; Error error; };
struct FinishStep
{
    FinishReason finishReason = FinishReason::Other;
    std::optional<QString> rawFinishReason; // the provider's own text
    Usage usage;
};
struct Finish
{
    FinishReason finishReason = FinishReason::Other; // the last step's
    std::optional<QString> rawFinishReason;
    Usage totalUsage; // summed over the steps
};
struct ErrorPart { Error error; };
struct Abort {};

using StreamPart = std::variant<StartStep, TextStart, TextDelta, TextEnd, ReasoningStart, ReasoningDelta,
                                ReasoningEnd, ToolInputStart, ToolInputDelta, ToolInputEnd, ToolCall, ToolResult,
                                ToolError, FinishStep, Finish, ErrorPart, Abort>;

} // namespace llm
