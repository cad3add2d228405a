/*
 * Builds the language model that a request runs on. createActiveModel() fetches the stored
 * configurations, picks one active record by display name, deactivates the others and hands its
 * choice to the coroutine createModel(). That reads the key from the keychain and calls the
 * synchronous createModel(), which checks the key, then any custom URL, and sets up the client.
 * Failures travel as the error of a ModelResult whose model is null. The response header timeout
 * is shared state, read anew for each model built.
 */
#include "Features/AIProviders/ProviderFactory.h"

#include "Core/KeychainManager.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>

namespace {

const FeatureLogger providerLog(QStringLiteral("Provider"));

// Display names as people read them: case-insensitive, in the user's
// locale, with runs of digits compared by their value ("Provider 9" before
// "Provider 10"). The digit runs are compared here rather than left to
// QCollator's numeric mode, which the C locale and non-ICU builds ignore.
QCollator textCollator()
{
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    return collator;
}

// Compares two digit runs without converting them to integers, so a long run can't overflow. Once
// leading zeros are gone the longer run is the larger number, and runs of equal length are decided
// by their first differing digit. "007" and "7" compare equal.
int compareNumbers(QStringView a, QStringView b)
{
    auto stripZeros = [](QStringView digits) {
        qsizetype i = 0;
        // Stops before the last digit, so "000" becomes "0" and not an empty run.
        while (i + 1 < digits.size() && digits[i].digitValue() == 0)
            ++i;
        return digits.mid(i);
    };
    a = stripZeros(a);
    b = stripZeros(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const int da = a[i].digitValue();
        const int db = b[i].digitValue();
        if (da != db)
            return da < db ? -1 : 1;
    }
    return 0;
}

// Walks both names in step, one run of digits or non-digits at a time, until a pair differs. For
// "Provider 9" and "Provider 10" the runs "Provider " tie, then "9" is shorter than "10" and the
// result is -1. Zero doesn't mean identical strings: case or leading zeros may differ.
int naturalCompare(const QString& a, const QString& b, const QCollator& text)
{
    // Reads s[from], so it must be given an index inside the string. The result is at least one
    // past it, which keeps the loop below moving.
    auto runEnd = [](const QString& s, qsizetype from) {
        const bool digits = s[from].isDigit();
        qsizetype end = from;
        while (end < s.size() && s[end].isDigit() == digits)
            ++end;
        return end;
    };
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const qsizetype ei = runEnd(a, i);
        const qsizetype ej = runEnd(b, j);
        const QStringView ra = QStringView(a).mid(i, ei - i);
        const QStringView rb = QStringView(b).mid(j, ej - j);
        // Numbers are compared by value only when both runs are digits; a digit run against text
        // goes to the collator.
        const int order = a[i].isDigit() && b[j].isDigit() ? compareNumbers(ra, rb) : text.compare(ra, rb);
        if (order != 0)
            return order;
        // Tied runs can differ in length, as "007" and "7" do, so each name keeps its own index.
        i = ei;
        j = ej;
    }
    // All shared runs tied, so the name with text left over comes second.
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

namespace ProviderFactory {

bool isLocalProvider(ProviderType type)
{
    return type == ProviderType::ollama || type == ProviderType::lmStudio;
}

QMap<QString, QString> extraHeaders(ProviderType type)
{
    if (type != ProviderType::openRouter)
        return {};
    return {
        {QStringLiteral("HTTP-Referer"), QString::fromLatin1(homePageURL)},
        {QStringLiteral("X-Title"), QString::fromLatin1(attributionTitle)},
    };
}

int compareDisplayNames(const QString& a, const QString& b)
{
    return naturalCompare(a, b, textCollator());
}

QString caseName(ProviderType type)
{
    switch (type) {
    case ProviderType::openai: return QStringLiteral("openai");
    case ProviderType::anthropic: return QStringLiteral("anthropic");
    case ProviderType::openRouter: return QStringLiteral("openRouter");
    case ProviderType::groq: return QStringLiteral("groq");
    case ProviderType::mistral: return QStringLiteral("mistral");
    case ProviderType::deepSeek: return QStringLiteral("deepSeek");
    case ProviderType::xai: return QStringLiteral("xai");
    case ProviderType::perplexity: return QStringLiteral("perplexity");
    case ProviderType::togetherAI: return QStringLiteral("togetherAI");
    case ProviderType::fireworks: return QStringLiteral("fireworks");
    case ProviderType::cerebras: return QStringLiteral("cerebras");
    case ProviderType::deepInfra: return QStringLiteral("deepInfra");
    case ProviderType::huggingFace: return QStringLiteral("huggingFace");
    case ProviderType::cohere: return QStringLiteral("cohere");
    case ProviderType::llmGateway: return QStringLiteral("llmGateway");
    case ProviderType::ollama: return QStringLiteral("ollama");
    case ProviderType::lmStudio: return QStringLiteral("lmStudio");
    case ProviderType::custom: return QStringLiteral("custom");
    }
    return QStringLiteral("unknown");
}

namespace {
// Starts at the client library's own default. A changed value reaches the models built afterwards,
// since createModel copies it into their settings.
std::chrono::milliseconds g_responseHeaderTimeout = llm::ProviderSettings().responseHeaderTimeout;
}

std::chrono::milliseconds responseHeaderTimeout()
{
    return g_responseHeaderTimeout;
}

void setResponseHeaderTimeoutForTesting(std::chrono::milliseconds limit)
{
    g_responseHeaderTimeout = limit;
}

ModelResult createModel(const ProviderConfig& config, const std::optional<QString>& storedKey)
{
    const QString kind = caseName(config.providerType);
    providerLog.info([&] {
        return QStringLiteral("Creating model for provider=%1 model=%2").arg(kind, config.selectedModel);
    });

    // The key comes first: a record with neither key nor URL reports the key.
    llm::ProviderSettings settings;
    settings.responseHeaderTimeout = responseHeaderTimeout();
    if (isLocalProvider(config.providerType)) {
        // A stored key is used even when empty; the placeholder only stands
        // in for a missing one.
        settings.apiKey = storedKey ? *storedKey : QString::fromLatin1(localPlaceholderKey);
    } else {
        // Unlike for a local server, an empty stored key counts as missing here.
        if (!storedKey || storedKey->isEmpty()) {
            providerLog.warning([&] {
                return QStringLiteral("Missing API key for provider=%1 model=%2").arg(kind, config.selectedModel);
            });
            return ModelResult{nullptr, ExecutionError(AIProviderError::invalidAPIKey())};
        }
        settings.apiKey = *storedKey;
    }

    switch (config.providerType) {
    case ProviderType::openai:
        // The client's own default endpoint.
        return ModelResult{llm::OpenAICompatibleProvider(std::move(settings)).chatModel(config.selectedModel), {}};
    case ProviderType::anthropic:
        return ModelResult{llm::AnthropicProvider(std::move(settings)).messagesModel(config.selectedModel), {}};
    case ProviderType::custom: {
        // The default is consulted only when no URL is stored. A stored empty one is not replaced
        // by it and ends in invalidURL.
        const QString base = config.baseURL ? *config.baseURL : config.defaultBaseURL();
        if (base.isEmpty()) {
            providerLog.warning([&] {
                return QStringLiteral("Custom provider missing base URL for model=%1").arg(config.selectedModel);
            });
            return ModelResult{nullptr, ExecutionError(AIProviderError::invalidURL())};
        }
        settings.baseURL = base;
        return ModelResult{llm::OpenAICompatibleProvider(std::move(settings)).chatModel(config.selectedModel), {}};
    }
    default:
        // Every other service has its built-in address; a stored baseURL is
        // ignored.
        settings.baseURL = config.defaultBaseURL();
        settings.headers = extraHeaders(config.providerType);
        return ModelResult{llm::OpenAICompatibleProvider(std::move(settings)).chatModel(config.selectedModel), {}};
    }
}

// The configuration is taken by value so that the coroutine owns a copy while it waits for the
// keychain; a reference could dangle once the caller has moved on.
QCoro::Task<ModelResult> createModel(ProviderConfig config)
{
    const QString account = RecordIdentity::uuidText(config.id);
    auto read = KeychainManager::load(account);
    const std::optional<QString> storedKey = co_await read;
    co_return createModel(config, storedKey);
}

QCoro::Task<ModelResult> createActiveModel(ModelStore* store)
{
    if (!store)
        co_return ModelResult{nullptr, ExecutionError(StoreError(StoreError::Kind::queryFailed,
                                                                 QStringLiteral("The data store is not open")))};

    StoreError fetchError;
    const QList<ProviderConfig> all = store->fetchProviderConfigs(&fetchError);
    // Failure is told by the text: a description that is not empty after the fetch ends the
    // request with that error.
    if (!fetchError.description().isEmpty())
        co_return ModelResult{nullptr, ExecutionError(fetchError)};
    QList<ProviderConfig> active;
    for (const ProviderConfig& config : all) {
        if (config.isActive)
            active.append(config);
    }

    const QCollator collator = textCollator();
    // Names that tie, such as "Work" and "work", keep the order in which the store returned them,
    // so that order decides which of them is chosen.
    std::stable_sort(active.begin(), active.end(), [&](const ProviderConfig& a, const ProviderConfig& b) {
        return naturalCompare(a.displayName, b.displayName, collator) < 0;
    });

    if (active.isEmpty()) {
        providerLog.error([] { return QStringLiteral("No active provider available"); });
        co_return ModelResult{nullptr, ExecutionError(AIProviderError::noActiveProvider())};
    }

    const ProviderConfig chosen = active.first();
    if (active.size() > 1) {
        providerLog.warning([&] {
            return QStringLiteral("Multiple active providers detected (%1); keeping %2")
                .arg(active.size())
                .arg(chosen.displayName);
        });
        // One save for all of them. A failed save changes nothing: the next
        // request repairs again.
        store->transaction([&] {
            // Starts at 1 because index 0 is the chosen record, which stays active. With three
            // active records, 1 and 2 are saved as inactive. The first failed save ends the loop
            // and reports false to the transaction.
            for (qsizetype i = 1; i < active.size(); ++i) {
                ProviderConfig other = active.at(i);
                other.isActive = false;
                if (!store->save(other))
                    return false;
            }
            return true;
        });
    }

    // This is reached whether or not the repair was saved, as the choice is already made. No
    // co_await comes earlier, so the fetch, sort and repair run without this coroutine suspending.
    auto build = createModel(chosen);
    ModelResult result = co_await build;
    co_return result;
}

} // namespace ProviderFactory
