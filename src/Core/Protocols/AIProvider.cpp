/*
 * Turns a provider failure kind into the text for the user; only a streaming error appends its own
 * detail.
 */
#include "Core/Protocols/AIProvider.h"

QString AIProviderError::description() const
{
    switch (m_kind) {
    case Kind::streamingError: return QStringLiteral("Streaming error: ") + m_detail;
    case Kind::invalidAPIKey: return QStringLiteral("Invalid or missing API key");
    case Kind::invalidURL: return QStringLiteral("Invalid API URL");
    case Kind::noActiveProvider:
        return QStringLiteral("No active AI provider configured. Go to Settings > Models to add one.");
    }
    // Reached only by a value outside the enum.
    return QStringLiteral("Unknown provider error");
}
