#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "Core/Tools/ToolSource.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QUuid>

// The registry of connected MCP servers and their tools, keyed by the
// server's configuration id. The configurations in `serverConfigs` carry each
// server's per-tool switches.
class MCPManager : public QObject, public ToolSource {
    Q_OBJECT
public:
    explicit MCPManager(QObject* parent = nullptr);
    ~MCPManager() override;

    // Assigned by whoever changes the set of configurations; only read here,
    // for the per-tool switches.
    const QList<MCPServerConfig>& serverConfigs() const { return m_serverConfigs; }
    void setServerConfigs(QList<MCPServerConfig> configs);

    // Records the tools a connected server delivered (replacing its earlier
    // list); the server counts as connected from then on.
    void setServerTools(const QUuid& serverId, llm::ToolMap tools);
    // Forgets a server's tools; it no longer counts as connected.
    void removeServer(const QUuid& serverId);

    // The tools of the connected servers, leaving out those their
    // configuration switches off (a tool without a switch, a server without a
    // configuration and switches that can't be read all count as on). When
    // two servers offer one name, one of them wins. toolsEnabled false: none;
    // toolsEnabled true with a name list: only the listed names.
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const override;

signals:
    void serverToolsChanged();

private:
    const MCPServerConfig* serverConfigForID(const QUuid& id) const;

    QList<MCPServerConfig> m_serverConfigs;
    QMap<QUuid, llm::ToolMap> m_serverTools;
};
