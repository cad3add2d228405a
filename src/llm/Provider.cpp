/*
 * Describes a language model as plain data that requests can be built from. The two provider
 * classes hold settings and pass them on with their own dialect and provider name; the dialect
 * later picks the default base URL.
 */
#include "llm/Provider.h"

namespace llm {

LanguageModel::LanguageModel(Dialect dialect, QString providerName, QString modelId, ProviderSettings settings)
    : m_dialect(dialect)
    , m_provider(std::move(providerName))
    , m_modelId(std::move(modelId))
    , m_settings(std::move(settings))
{
}

QString LanguageModel::baseURL() const
{
    // A base URL that is present but empty is still used; only an absent one gives way to the
    // default.
    if (m_settings.baseURL)
        return *m_settings.baseURL;
    return QString::fromLatin1(m_dialect == Dialect::AnthropicMessages ? AnthropicProvider::defaultBaseURL
                                                                       : OpenAICompatibleProvider::defaultBaseURL);
}

OpenAICompatibleProvider::OpenAICompatibleProvider(ProviderSettings settings)
    : m_settings(std::move(settings))
{
}

LanguageModelPtr OpenAICompatibleProvider::chatModel(const QString& modelId) const
{
    // The model gets its own copy of the settings, so it can outlive the provider.
    return std::make_shared<LanguageModel>(Dialect::OpenAIChat, QStringLiteral("openai-compatible"), modelId,
                                           m_settings);
}

AnthropicProvider::AnthropicProvider(ProviderSettings settings)
    : m_settings(std::move(settings))
{
}

LanguageModelPtr AnthropicProvider::messagesModel(const QString& modelId) const
{
    return std::make_shared<LanguageModel>(Dialect::AnthropicMessages, QStringLiteral("anthropic"), modelId,
                                           m_settings);
}

} // namespace llm
