/*
 * Names finish reasons as text and adds up token counts, keeping a count that was not reported
 * apart from a reported zero.
 */
#include "llm/StreamPart.h"

namespace llm {

QString finishReasonText(FinishReason reason)
{
    switch (reason) {
    case FinishReason::Stop: return QStringLiteral("stop");
    case FinishReason::Length: return QStringLiteral("length");
    case FinishReason::ContentFilter: return QStringLiteral("content-filter");
    case FinishReason::ToolCalls: return QStringLiteral("tool-calls");
    case FinishReason::Error: return QStringLiteral("error");
    case FinishReason::Other: return QStringLiteral("other");
    }
    // Reached only by a value outside the enum, as the switch covers each enumerator.
    return QStringLiteral("other");
}

static void addField(std::optional<qint64>& into, const std::optional<qint64>& from)
{
    // An absent count changes nothing, while a present one starts an absent sum at 0: absent plus
    // 5 is 5, and 5 plus absent stays 5.
    if (from)
        into = into.value_or(0) + *from;
}

Usage& Usage::operator+=(const Usage& other)
{
    addField(inputTokens, other.inputTokens);
    addField(outputTokens, other.outputTokens);
    addField(totalTokens, other.totalTokens);
    addField(reasoningTokens, other.reasoningTokens);
    addField(cachedInputTokens, other.cachedInputTokens);
    return *this;
}

} // namespace llm
