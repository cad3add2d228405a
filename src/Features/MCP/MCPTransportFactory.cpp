#include "Features/MCP/MCPTransportFactory.h"

#include "Features/MCP/StdioMCPTransport.h"

#include <QUrl>

using llm::mcp::ClientError;

namespace MCPTransportFactory {

namespace {

QCoro::Task<std::shared_ptr<llm::mcp::Transport>> createRemoteTransport(const MCPServerConfig& config)
{
    // Presence only: a URL of spaces goes on to be refused by the transport.
    if (!config.url || config.url->isEmpty())
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Remote server '%1' has no URL configured").arg(config.name));
    if (config.oauthEnabled && !QUrl(*config.url, QUrl::StrictMode).isValid())
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Remote server '%1' has an invalid URL").arg(config.name));
    throw ClientError(ClientError::Kind::Config,
                      QStringLiteral("Remote server '%1' can't be connected: this build has no remote MCP transport")
                          .arg(config.name));
    co_return std::shared_ptr<llm::mcp::Transport>();
}

} // namespace

QCoro::Task<std::shared_ptr<llm::mcp::Transport>> createTransport(MCPServerConfig config)
{
    if (config.serverType == MCPServerType::remote) {
        QCoro::Task<std::shared_ptr<llm::mcp::Transport>> remote = createRemoteTransport(config);
        co_return co_await remote;
    }
    if (!config.command || config.command->isEmpty())
        throw ClientError(ClientError::Kind::Config,
                          QStringLiteral("Local server '%1' has no command configured").arg(config.name));
    const QMap<QString, QString> environment = config.parsedEnvironment();
    co_return std::make_shared<StdioMCPTransport>(
        *config.command, config.parsedArguments(),
        environment.isEmpty() ? std::nullopt : std::optional<QMap<QString, QString>>(environment));
}

} // namespace MCPTransportFactory
