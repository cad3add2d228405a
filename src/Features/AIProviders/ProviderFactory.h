#pragma once

#include "Core/Models/ProviderConfig.h"
#include "Features/AIProviders/ExecutionError.h"
#include "llm/Provider.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <chrono>
#include <optional>

class ModelStore;

// The outcome of building a language model: the model, or why there is none.
struct ModelResult {
    llm::LanguageModelPtr model;
    std::optional<ExecutionError> error;

    bool ok() const { return !error.has_value(); }
};

// The product's home page, sent to the router as "HTTP-Referer". A build may
// set its own with -DKELM_HOME_PAGE_URL="...".
#ifndef KELM_HOME_PAGE_URL
#define KELM_HOME_PAGE_URL "https://kelm.io"
#endif

// Turns a stored provider configuration into a language model of the LLM
// client library: picks the client for the provider type, gives it the base
// URL, the API key from the keychain and any extra headers, and asks it for
// the configured model. Main thread only.
namespace ProviderFactory {

// Sent as the API key to a local server (Ollama, LM Studio) for which no
// key is stored.
inline constexpr const char* localPlaceholderKey = "local-api-key";

// The router's attribution header values.
inline constexpr const char* homePageURL = KELM_HOME_PAGE_URL;
inline constexpr const char* attributionTitle = "Kelm";

// The two local servers need no API key.
bool isLocalProvider(ProviderType type);

// The extra request headers a provider type is sent: "HTTP-Referer" and
// "X-Title" for the router, none for every other type.
QMap<QString, QString> extraHeaders(ProviderType type);

// The case name of a type as log lines write it ("openRouter", "lmStudio").
QString caseName(ProviderType type);

// The order of display names when several providers are active: negative
// when `a` comes first. Case-insensitive, in the user's locale, digit runs by
// their value ("Provider 9" before "Provider 10").
int compareDisplayNames(const QString& a, const QString& b);

// The model of the active provider. When several records are active, the
// first by display name (case-insensitive, digit runs by value: "Provider 9"
// before "Provider 10") is used and the others are deactivated in one save.
// Errors: noActiveProvider, a store error of the fetch, the errors of
// createModel.
QCoro::Task<ModelResult> createActiveModel(ModelStore* store);

// The model for one configuration; its API key is read from the keychain
// (which may ask the user to unlock it). The key is checked before the base
// URL: a custom record with neither fails with invalidAPIKey. Errors:
// invalidAPIKey, invalidURL.
QCoro::Task<ModelResult> createModel(ProviderConfig config);

// How long a provider may take to start its answer (status line and
// headers) before the turn fails: 60 seconds. Tests shorten it.
std::chrono::milliseconds responseHeaderTimeout();
void setResponseHeaderTimeoutForTesting(std::chrono::milliseconds limit);

// The model for one configuration with a key already in hand (absent: none
// is stored). createModel reads the key and calls this.
ModelResult createModel(const ProviderConfig& config, const std::optional<QString>& storedKey);

} // namespace ProviderFactory
