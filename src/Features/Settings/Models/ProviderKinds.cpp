/*
 * Answers fixed questions about a provider kind: which model to start with, which icon to show and
 * which fields apply. Everything is a pure function of the enum value, so there is no state and no
 * order of calls. The list of kinds and the lookup by position both walk allCases, so a position
 * in one is valid in the other. An empty string from the two text tables means the kind has no
 * entry, and the icon lookup turns that into a general symbol.
 */
#include "Features/Settings/Models/ProviderKinds.h"

#include "Core/Models/RawValueEnum.h"

namespace ProviderKinds {

QList<ProviderType> all()
{
    QList<ProviderType> kinds;
    for (ProviderType type : allCases<ProviderType>())
        kinds.append(type);
    return kinds;
}

QString defaultModel(ProviderType type)
{
    // Identifiers are spelled per service: Llama 3.3 70B reads differently under togetherAI,
    // fireworks and cerebras, so a string can't simply be copied between cases. With no default
    // label, compilers can warn when an enumerator lacks a case.
    switch (type) {
    case ProviderType::openai: return QStringLiteral("gpt-4.1");
    case ProviderType::anthropic: return QStringLiteral("claude-sonnet-4-6-20250217");
    case ProviderType::openRouter: return QStringLiteral("anthropic/claude-sonnet-4.6");
    case ProviderType::groq: return QStringLiteral("qwen-qwq-32b");
    case ProviderType::mistral: return QStringLiteral("mistral-large-latest");
    case ProviderType::deepSeek: return QStringLiteral("deepseek-chat");
    case ProviderType::xai: return QStringLiteral("grok-4-1-fast-reasoning");
    case ProviderType::perplexity: return QStringLiteral("sonar-pro");
    case ProviderType::togetherAI: return QStringLiteral("meta-llama/Llama-3.3-70B-Instruct-Turbo");
    case ProviderType::fireworks: return QStringLiteral("accounts/fireworks/models/llama-v3p3-70b-instruct");
    case ProviderType::cerebras: return QStringLiteral("llama-3.3-70b");
    case ProviderType::deepInfra: return QStringLiteral("meta-llama/Llama-3.3-70B-Instruct");
    case ProviderType::huggingFace: return QStringLiteral("meta-llama/Llama-3.3-70B-Instruct");
    case ProviderType::cohere: return QStringLiteral("command-a-reasoning-08-2025");
    case ProviderType::llmGateway: return QStringLiteral("anthropic/claude-sonnet-4.6");
    case ProviderType::ollama: return QStringLiteral("llama3.2");
    case ProviderType::lmStudio: return QStringLiteral("llama-3.2-3b");
    case ProviderType::custom: return QString();
    }
    return QString();
}

QString iconKey(ProviderType type)
{
    switch (type) {
    case ProviderType::openai: return QStringLiteral("openai");
    case ProviderType::anthropic: return QStringLiteral("anthropic");
    case ProviderType::openRouter: return QStringLiteral("openrouter");
    case ProviderType::groq: return QStringLiteral("groq");
    case ProviderType::mistral: return QStringLiteral("mistral");
    case ProviderType::deepSeek: return QStringLiteral("deepseek");
    case ProviderType::xai: return QStringLiteral("xai");
    case ProviderType::perplexity: return QStringLiteral("perplexity");
    case ProviderType::togetherAI: return QStringLiteral("togetherai");
    case ProviderType::fireworks: return QStringLiteral("fireworks");
    case ProviderType::cerebras: return QStringLiteral("cerebras");
    case ProviderType::deepInfra: return QStringLiteral("deepinfra");
    case ProviderType::huggingFace: return QStringLiteral("huggingface");
    case ProviderType::cohere: return QStringLiteral("cohere");
    case ProviderType::llmGateway: return QStringLiteral("llmgateway");
    case ProviderType::ollama: return QStringLiteral("ollama");
    case ProviderType::lmStudio: return QStringLiteral("lmstudio");
    case ProviderType::custom: return QString();
    }
    return QString();
}

QUrl iconSource(ProviderType type)
{
    // An empty key covers `custom` and also a kind without a case in iconKey(), so a forgotten
    // entry shows the server symbol instead of a broken path.
    const QString key = iconKey(type);
    if (key.isEmpty())
        return QUrl(QStringLiteral("qrc:/Resources/icons/server.rack.svg"));
    // For openRouter the key "openrouter" gives provider-openrouter.svg; the file name must match
    // the key's case, since resource paths are case-sensitive.
    return QUrl(QStringLiteral("qrc:/Resources/ProviderIcons/provider-") + key + QStringLiteral(".svg"));
}

bool needsApiKey(ProviderType type)
{
    return type != ProviderType::ollama && type != ProviderType::lmStudio;
}

bool usesBaseURL(ProviderType type)
{
    return type == ProviderType::custom;
}

std::optional<ProviderType> fromIndex(int index)
{
    constexpr auto cases = allCases<ProviderType>();
    // Tested before the cast below, where -1 would wrap to a huge std::size_t. With 18 kinds, 0 to
    // 17 pass while -1 and 18 give nullopt.
    if (index < 0 || index >= int(cases.size()))
        return std::nullopt;
    return cases[std::size_t(index)];
}

} // namespace ProviderKinds
