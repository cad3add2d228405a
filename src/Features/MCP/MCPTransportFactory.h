#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "llm/mcp/Client.h"
#include "llm/mcp/Transport.h"

#include <QCoro/QCoroTask>

#include <memory>

class MCPOAuthProvider;

// Builds the transport that reaches one configured server. Shared by the MCP
// manager and the command-line client, so both connect alike.
namespace MCPTransportFactory {

// A local server gets the stdio transport; a remote one the streamable-HTTP
// transport (or SSE) with its header lines and, with OAuth on, a
// non-interactive MCPOAuthProvider (stored tokens only; a needed sign-in
// fails with "OAuth authorization required. Click Authorize in MCP
// settings."). Throws llm::mcp::ClientError with a text for the user when
// the configuration can't be connected (no command, no URL, a bad URL).
QCoro::Task<std::shared_ptr<llm::mcp::Transport>> createTransport(MCPServerConfig config);

// The OAuth client of a remote server at `url` (its parsed address): the
// configured client id and scopes, `clientSecret` as read from the keychain,
// and the server's transport and header lines for discovery. Throws
// llm::oauth::OAuthError when it can't be made.
std::shared_ptr<MCPOAuthProvider> makeOAuthProvider(const MCPServerConfig& config, const QUrl& url,
                                                    std::optional<QString> clientSecret);

// What Kelm calls itself when it introduces itself to a server.
llm::mcp::Implementation clientInfo();

} // namespace MCPTransportFactory
