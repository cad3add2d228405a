#pragma once

#include "Core/Models/MessageRole.h"
#include "Core/Models/RecordIdentity.h"

#include <optional>

// One configured LLM service. Its API key lives in the keychain under the
// id's canonical text, never in the record. Writers keep at most one record
// active.
struct ProviderConfig {
    QUuid id;
    ProviderType providerType = ProviderType::openai;
    QString displayName;
    std::optional<QString> baseURL; // used by the custom type only
    QString selectedModel;
    bool isActive = false;

    ProviderConfig() = default;
    // A new record with a fresh id; every other field as given.
    ProviderConfig(ProviderType type, QString displayName, QString selectedModel,
                   std::optional<QString> baseURL = std::nullopt, bool isActive = false);

    // The base URL of the record's service; for `custom` the stored baseURL
    // exactly as stored, or the empty text. No address ends with "/".
    QString defaultBaseURL() const;
    // The built-in address of a type (empty for `custom`).
    static QString builtInBaseURL(ProviderType type);

    bool hasSameFields(const ProviderConfig& other) const;

    KELM_RECORD_IDENTITY(ProviderConfig)
};
KELM_RECORD_TYPEINFO(ProviderConfig)
