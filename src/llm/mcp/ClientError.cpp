/*
 * Builds the errors of the MCP client, keeping the description twice: as UTF-8 for what() and as
 * the QString a user is shown.
 */
#include "llm/mcp/ClientError.h"

namespace llm::mcp {

ClientError::ClientError(Kind kind, const QString& description, int rpcCode)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_description(description)
    , m_rpcCode(rpcCode)
{
}

ClientError ClientError::notConnected()
{
    return ClientError(Kind::Transport, QStringLiteral("Transport is not connected"));
}

ClientError ClientError::closed()
{
    return ClientError(Kind::Closed, QStringLiteral("Connection closed"));
}

} // namespace llm::mcp
