#include "Features/MCP/MCPManager.h"

MCPManager::MCPManager(QObject* parent)
    : QObject(parent)
{
}

MCPManager::~MCPManager() = default;

void MCPManager::setServerConfigs(QList<MCPServerConfig> configs)
{
    m_serverConfigs = std::move(configs);
}

void MCPManager::setServerTools(const QUuid& serverId, llm::ToolMap tools)
{
    m_serverTools.insert(serverId, std::move(tools));
    emit serverToolsChanged();
}

void MCPManager::removeServer(const QUuid& serverId)
{
    if (m_serverTools.remove(serverId) > 0)
        emit serverToolsChanged();
}

const MCPServerConfig* MCPManager::serverConfigForID(const QUuid& id) const
{
    for (const MCPServerConfig& config : m_serverConfigs) {
        if (config.id == id)
            return &config;
    }
    return nullptr;
}

llm::ToolMap MCPManager::activeTools(const std::optional<ToolExecutionPolicy>& policy) const
{
    if (policy && policy->toolsEnabled == false)
        return {};

    llm::ToolMap result;
    for (auto server = m_serverTools.cbegin(); server != m_serverTools.cend(); ++server) {
        const MCPServerConfig* config = serverConfigForID(server.key());
        // Switches that are missing or can't be decoded read as an empty map:
        // every tool on.
        const QMap<QString, bool> switches = config ? config->toolStates() : QMap<QString, bool>();
        for (auto tool = server.value().cbegin(); tool != server.value().cend(); ++tool) {
            if (switches.value(tool.key(), true))
                result.insert(tool.key(), tool.value());
        }
    }

    if (policy && policy->toolsEnabled == true) {
        if (const std::optional<QSet<QString>> allowed = policy->allowedToolNames()) {
            for (auto it = result.begin(); it != result.end();) {
                if (allowed->contains(it.key()))
                    ++it;
                else
                    it = result.erase(it);
            }
        }
    }
    return result;
}
