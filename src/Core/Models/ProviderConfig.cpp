/*
 * Creates provider records, works out which base URL a record uses and compares records field by
 * field. The address comes from a fixed table keyed by provider type, except for the custom type,
 * which relies on what the record stores.
 */
#include "Core/Models/ProviderConfig.h"

// The base URL is stored for every type, although defaultBaseURL reads it back only for custom.
ProviderConfig::ProviderConfig(ProviderType type, QString name, QString model, std::optional<QString> base,
                               bool active)
    : id(RecordIdentity::newId())
    , providerType(type)
    , displayName(std::move(name))
    , baseURL(std::move(base))
    , selectedModel(std::move(model))
    , isActive(active)
{
}

QString ProviderConfig::builtInBaseURL(ProviderType type)
{
    // There is no default label, so compilers that check enum switches can warn when a new
    // provider type has no address here.
    switch (type) {
    case ProviderType::openai: return QStringLiteral("https://api.openai.com/v1");
    case ProviderType::anthropic: return QStringLiteral("https://api.anthropic.com/v1");
    case ProviderType::openRouter: return QStringLiteral("https://openrouter.ai/api/v1");
    case ProviderType::groq: return QStringLiteral("https://api.groq.com/openai/v1");
    case ProviderType::mistral: return QStringLiteral("https://api.mistral.ai/v1");
    case ProviderType::deepSeek: return QStringLiteral("https://api.deepseek.com");
    case ProviderType::xai: return QStringLiteral("https://api.x.ai/v1");
    case ProviderType::perplexity: return QStringLiteral("https://api.perplexity.ai");
    case ProviderType::togetherAI: return QStringLiteral("https://api.together.xyz/v1");
    case ProviderType::fireworks: return QStringLiteral("https://api.fireworks.ai/inference/v1");
    case ProviderType::cerebras: return QStringLiteral("https://api.cerebras.ai/v1");
    case ProviderType::deepInfra: return QStringLiteral("https://api.deepinfra.com/v1/openai");
    case ProviderType::huggingFace: return QStringLiteral("https://router.huggingface.co/v1");
    case ProviderType::cohere: return QStringLiteral("https://api.cohere.ai/compatibility/v1");
    case ProviderType::llmGateway: return QStringLiteral("https://api.llmgateway.io/v1");
    // The local servers listen on the loopback address; 127.0.0.1 rather than
    // "localhost" so an IPv6-first resolver can't miss a server bound to IPv4.
    case ProviderType::ollama: return QStringLiteral("http://127.0.0.1:11434/v1");
    case ProviderType::lmStudio: return QStringLiteral("http://127.0.0.1:1234/v1");
    case ProviderType::custom: return QString();
    }
    return QString();
}

QString ProviderConfig::defaultBaseURL() const
{
    // A groq record with a stored baseURL still gets the built-in groq address. For custom, an
    // absent baseURL becomes the empty string.
    if (providerType == ProviderType::custom)
        return baseURL.value_or(QString());
    return builtInBaseURL(providerType);
}

// Unlike operator==, which looks at the id alone, this compares the stored values, so a new field
// must be added here too. An absent baseURL differs from one that is present but empty.
bool ProviderConfig::hasSameFields(const ProviderConfig& o) const
{
    return id == o.id && providerType == o.providerType && displayName == o.displayName && baseURL == o.baseURL
           && selectedModel == o.selectedModel && isActive == o.isActive;
}
