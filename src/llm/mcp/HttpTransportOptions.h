#pragma once
#include "llm/oauth/OAuthClientProvider.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <memory>

namespace llm::mcp {

// What the streamable-HTTP and the SSE transport are built with besides the
// server's URL.
struct HttpTransportOptions
{
    // Sent with every request. The headers the transport sets itself
    // (Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, and
    // Authorization while it holds OAuth tokens) win over these.
    QMap<QString, QString> headers;
    // Tokens for every request; on a 401 the OAuth flow runs through it.
    std::shared_ptr<oauth::OAuthClientProvider> authProvider;
    // How long a message that expects no answer (a notification), the SSE
    // stream's first event, and closing may take.
    std::chrono::milliseconds timeLimit{30000};
    // The longest message the server may send.
    qsizetype maxMessageBytes = 16 * 1024 * 1024;
};

} // namespace llm::mcp
