/*
 * Answers each query from whichever cause the variant holds, with a fixed domain and the numeric
 * kind for a model error.
 */
#include "Features/AIProviders/ExecutionError.h"

QString ExecutionError::description() const
{
    return std::visit([](const auto& e) { return e.description(); }, m_cause);
}

QString ExecutionError::errorDomain() const
{
    if (const auto* e = as<AIProviderError>())
        return e->errorDomain();
    if (const auto* e = as<StoreError>())
        return e->errorDomain();
    return QStringLiteral("llm.Error");
}

int ExecutionError::errorCode() const
{
    if (const auto* e = as<AIProviderError>())
        return e->errorCode();
    if (const auto* e = as<StoreError>())
        return e->errorCode();
    // The other two alternatives have returned above, which leaves llm::Error.
    return static_cast<int>(std::get<llm::Error>(m_cause).kind);
}
