#pragma once

#include "Core/Models/RawValueEnum.h"

// Who wrote a chat message.
enum class MessageRole { user, assistant, system };

// How the answer of a command started by its own shortcut is delivered. The
// raw value is also the label shown for it.
enum class OutputMode { replaceText, showInChat, runInBackground };

// The kind of LLM service a provider configuration talks to. The raw value is
// the provider's display name. Keep the order: the OpenAI-compatible services
// from `groq` to `lmStudio` form one contiguous group.
enum class ProviderType {
    openai,
    anthropic,
    openRouter,
    groq,
    mistral,
    deepSeek,
    xai,
    perplexity,
    togetherAI,
    fireworks,
    cerebras,
    deepInfra,
    huggingFace,
    cohere,
    llmGateway,
    ollama,
    lmStudio,
    custom,
};

template <>
struct RawValueTable<MessageRole> {
    static constexpr const char* typeName = "MessageRole";
    static constexpr std::array<QStringView, 3> rawValues{u"user", u"assistant", u"system"};
};

template <>
struct RawValueTable<OutputMode> {
    static constexpr const char* typeName = "OutputMode";
    static constexpr std::array<QStringView, 3> rawValues{u"Replace Selected Text", u"Show in Chat",
                                                          u"Run in Background"};
};

template <>
struct RawValueTable<ProviderType> {
    static constexpr const char* typeName = "ProviderType";
    static constexpr std::array<QStringView, 18> rawValues{
        u"OpenAI",      u"Anthropic",    u"OpenRouter", u"Groq",        u"Mistral",    u"DeepSeek",
        u"xAI (Grok)",  u"Perplexity",   u"Together AI", u"Fireworks",  u"Cerebras",   u"DeepInfra",
        u"Hugging Face", u"Cohere",      u"LLM Gateway", u"Ollama",     u"LM Studio",  u"Custom (OpenAI-compatible)",
    };
};
