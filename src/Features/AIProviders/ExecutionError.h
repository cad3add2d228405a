#pragma once

#include "Core/Logging/LogRedaction.h"
#include "Core/Persistence/StoreError.h"
#include "Core/Protocols/AIProvider.h"
#include "llm/Error.h"

#include <variant>

// Why a request could not run: the provider could not be resolved (no active
// provider, a missing key, a bad custom URL), the store failed while looking
// it up, or the model run itself failed.
class ExecutionError : public SummarizableError {
public:
    using Cause = std::variant<AIProviderError, StoreError, llm::Error>;

    ExecutionError(AIProviderError error)
        : m_cause(std::move(error))
    {
    }
    ExecutionError(StoreError error)
        : m_cause(std::move(error))
    {
    }
    ExecutionError(llm::Error error)
        : m_cause(std::move(error))
    {
    }

    const Cause& cause() const { return m_cause; }
    // The cause as one of its types, or null.
    template <typename E>
    const E* as() const
    {
        return std::get_if<E>(&m_cause);
    }

    // The cause's own text, shown to the user.
    QString description() const;

    QString errorDomain() const override;
    int errorCode() const override;

private:
    Cause m_cause;
};
