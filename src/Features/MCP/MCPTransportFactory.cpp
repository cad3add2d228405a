/*
 * Turns a server configuration into the transport that a client talks through. createTransport()
 * picks the branch: remote servers get an SSE or streamable HTTP transport, with an OAuth provider
 * attached when OAuth is enabled, and other servers get a stdio transport. A missing URL or
 * command, or a refused OAuth setup, ends in a ClientError of kind Config.
 */
#include "Features/MCP/MCPTransportFactory.h"

#include "Core/KeychainManager.h"
#include "Core/Models/RecordIdentity.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/MCP/StdioMCPTransport.h"
#include "llm/mcp/SseTransport.h"
#include "llm/mcp/StreamableHttpTransport.h"

#include <QUrl>

using llm::mcp::ClientError;

namespace MCPTransportFactory {

namespace {

// Takes the configuration by value because the coroutine can suspend at the keychain read, when a
// caller's reference might no longer be valid.
QCoro::Task<std::shared_ptr<llm::mcp::Transport>> createRemoteTransport(MCPServerConfig config)
{
    // Presence only: a URL of spaces goes on to be refused by the transport.
    if (!config.url || config.url->isEmpty())
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Remote server '%1' has no URL configured").arg(config.name));
    llm::mcp::HttpTransportOptions options;
    options.headers = config.parsedHeaders();
    if (config.oauthEnabled) {
        // Strict parsing rejects a malformed address instead of repairing it. Without OAuth this
        // check is skipped and the transport gets the text as configured.
        const QUrl url(*config.url, QUrl::StrictMode);
        if (!url.isValid())
            throw ClientError(ClientError::Kind::Config,
                              QStringLiteral("Remote server '%1' has an invalid URL").arg(config.name));
        // The same id text as in makeOAuthProvider(), so the secret read here belongs to the
        // provider's own keychain entries.
        const QString serverID = RecordIdentity::uuidText(config.id);
        QCoro::Task<std::optional<QString>> loading =
            KeychainManager::loadSilently(MCPOAuthProvider::clientSecretKey(serverID));
        const std::optional<QString> secret = co_await loading;
        // The provider's constructor can throw MCPOAuthError, an OAuthError; rethrowing it as
        // ClientError keeps configuration failures in one type for callers.
        try {
            options.authProvider = makeOAuthProvider(config, url, secret);
        } catch (const llm::oauth::OAuthError& error) {
            throw ClientError(ClientError::Kind::Config, error.description());
        }
    }
    if (config.transportType == MCPTransportType::sse)
        co_return std::make_shared<llm::mcp::SseTransport>(*config.url, options);
    co_return std::make_shared<llm::mcp::StreamableHttpTransport>(*config.url, options);
}

} // namespace

std::shared_ptr<MCPOAuthProvider> makeOAuthProvider(const MCPServerConfig& config, const QUrl& url,
                                                    std::optional<QString> clientSecret)
{
    // An absent client id becomes an empty string, which the provider takes as no configured
    // client. The provider starts non-interactive.
    auto provider = std::make_shared<MCPOAuthProvider>(RecordIdentity::uuidText(config.id), url,
                                                       config.oauthClientId.value_or(QString()),
                                                       std::move(clientSecret), config.oauthScopes);
    // Must agree with the transport chosen in createRemoteTransport(), or discovery would ask the
    // server differently from the connection.
    provider->setConnection(config.transportType == MCPTransportType::sse ? llm::mcp::HttpTransportKind::sse
                                                                          : llm::mcp::HttpTransportKind::streamableHttp,
                            config.parsedHeaders());
    return provider;
}

llm::mcp::Implementation clientInfo()
{
    return {QStringLiteral("kelm-mcp-client"), QStringLiteral("1.0.0")};
}

QCoro::Task<std::shared_ptr<llm::mcp::Transport>> createTransport(MCPServerConfig config)
{
    if (config.serverType == MCPServerType::remote) {
        QCoro::Task<std::shared_ptr<llm::mcp::Transport>> remote = createRemoteTransport(config);
        co_return co_await remote;
    }
    // Only absence is checked: a command of one space passes.
    if (!config.command || config.command->isEmpty())
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Local server '%1' has no command configured").arg(config.name));
    const QMap<QString, QString> environment = config.parsedEnvironment();
    // An empty environment is handed over as nullopt, not as an empty map.
    co_return std::make_shared<StdioMCPTransport>(
        *config.command, config.parsedArguments(),
        environment.isEmpty() ? std::nullopt : std::optional<QMap<QString, QString>>(environment));
}

} // namespace MCPTransportFactory
