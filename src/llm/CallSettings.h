#pragma once
// Per-call model settings. Each is sent only when present; a setting that a
// provider's API does not take is left out of its request (with a debug line
// in the "llm" logging category), never sent under another meaning.
#include <optional>

namespace llm {

struct CallSettings
{
    std::optional<int> maxOutputTokens;
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<int> topK;             // Anthropic only
    std::optional<double> presencePenalty;  // OpenAI-compatible only
    std::optional<double> frequencyPenalty; // OpenAI-compatible only
};

} // namespace llm
