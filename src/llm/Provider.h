#pragma once
// Provider clients and their language models.
//
//   llm::ProviderSettings s;
//   s.baseURL = "https://api.groq.com/openai/v1";   // absent: the client's default
//   s.apiKey = key;
//   s.headers = {{"X-Title", "Kelm"}};
//   llm::LanguageModelPtr model = llm::OpenAICompatibleProvider(s).chatModel("llama-3.3-70b");
//
// OpenAI-compatible models POST to <baseURL>/chat/completions with a Bearer
// key; Anthropic models POST to <baseURL>/messages with x-api-key. Both
// stream over server-sent events. Building a model never fails: a base URL
// that is not an http(s) URL, or an empty model id, fails the first request
// with an InvalidRequest error.
#include <QMap>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace llm {

// Connection errors and HTTP 408, 409, 429 and 5xx are retried while
// nothing of the response has been delivered yet. A time-out is not: the
// server may be working on the request, which is never sent twice. The wait
// before retry n (n = 1, 2, ...) is initialDelay * factor^(n-1), or the server's
// Retry-After when it gives one; either way at most maxDelay. A Retry-After
// longer than longestServerWait is not waited for: the call fails at once
// with an error that names the wait the server asked for.
struct RetryPolicy
{
    int maxRetries = 2;
    std::chrono::milliseconds initialDelay{2000};
    double factor = 2.0;
    std::chrono::milliseconds maxDelay{60000};
    std::chrono::milliseconds longestServerWait{20000};
};

struct ProviderSettings
{
    std::optional<QString> baseURL;
    QString apiKey;
    QMap<QString, QString> headers; // extra request headers
    RetryPolicy retry;
    // A server that has not sent its status line and headers this long after
    // the request fails the call ("The server did not answer within …").
    std::chrono::milliseconds responseHeaderTimeout{std::chrono::seconds(60)};
    // A response that sends nothing for this long is broken off (a stalled
    // connection would otherwise never end).
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
};

enum class Dialect { OpenAIChat, AnthropicMessages };

class LanguageModel
{
public:
    LanguageModel(Dialect dialect, QString providerName, QString modelId, ProviderSettings settings);

    Dialect dialect() const { return m_dialect; }
    const QString& provider() const { return m_provider; }
    const QString& modelId() const { return m_modelId; }
    const ProviderSettings& settings() const { return m_settings; }
    // The base URL in use: the settings' one, else the provider default.
    QString baseURL() const;

private:
    Dialect m_dialect;
    QString m_provider;
    QString m_modelId;
    ProviderSettings m_settings;
};

using LanguageModelPtr = std::shared_ptr<const LanguageModel>;

class OpenAICompatibleProvider
{
public:
    static constexpr const char* defaultBaseURL = "https://api.openai.com/v1";
    explicit OpenAICompatibleProvider(ProviderSettings settings);
    LanguageModelPtr chatModel(const QString& modelId) const;

private:
    ProviderSettings m_settings;
};

class AnthropicProvider
{
public:
    static constexpr const char* defaultBaseURL = "https://api.anthropic.com/v1";
    static constexpr const char* apiVersion = "2023-06-01";
    explicit AnthropicProvider(ProviderSettings settings);
    LanguageModelPtr messagesModel(const QString& modelId) const;

private:
    ProviderSettings m_settings;
};

} // namespace llm
