#pragma once

#include "Core/Logging/LogRedaction.h"

#include <QString>

// Why a language model could not be built or a stream failed.
class AIProviderError : public SummarizableError {
public:
    enum class Kind { streamingError, invalidAPIKey, invalidURL, noActiveProvider };

    static AIProviderError streamingError(QString text) { return AIProviderError(Kind::streamingError, std::move(text)); }
    static AIProviderError invalidAPIKey() { return AIProviderError(Kind::invalidAPIKey); }
    static AIProviderError invalidURL() { return AIProviderError(Kind::invalidURL); }
    static AIProviderError noActiveProvider() { return AIProviderError(Kind::noActiveProvider); }

    Kind kind() const { return m_kind; }
    // The payload of streamingError; empty for the other cases.
    const QString& detail() const { return m_detail; }

    // The text shown to the user; never empty.
    QString description() const;

    QString errorDomain() const override { return QStringLiteral("Kelm.AIProviderError"); }
    int errorCode() const override { return static_cast<int>(m_kind); }

private:
    explicit AIProviderError(Kind kind, QString detail = {})
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }
    Kind m_kind;
    QString m_detail;
};
