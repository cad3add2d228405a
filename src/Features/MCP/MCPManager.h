#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "Core/Tools/ToolSource.h"
#include "Features/MCP/MCPConnectionStatus.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace llm::mcp {
class Client;
class Transport;
} // namespace llm::mcp

// The registry of the configured MCP servers, keyed by configuration id: it
// connects them, keeps each server's last tool list and status, and hands
// their tools to requests. Main thread only. No operation fails towards its
// caller: every outcome shows in connectionStatus() and the log.
//
// Connecting and listing tools each have a time limit (30 s), servers
// connect in parallel, and a server whose connection ends on its own turns
// to an error status and stops offering tools at once. A connection that
// failed, or that a later connect or disconnect of the same server
// superseded, is closed, and with it a local server's processes.
class MCPManager : public QObject, public ToolSource {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{30000};

    struct ServerTool {
        QString name;
        std::optional<QString> description;
        bool enabled = true;
    };

    explicit MCPManager(QObject* parent = nullptr);
    ~MCPManager() override;

    // Assigned by whoever changes the set of configurations, before they
    // connect; read here only for the per-tool switches.
    const QList<MCPServerConfig>& serverConfigs() const { return m_serverConfigs; }
    void setServerConfigs(QList<MCPServerConfig> configs);

    const QMap<QUuid, MCPConnectionStatus>& connectionStatus() const { return m_connectionStatus; }
    std::optional<MCPConnectionStatus> connectionStatus(const QUuid& serverId) const;

    // Disconnects every live server, then connects the enabled ones of
    // `configs`, all at once, and returns when every attempt has ended.
    QCoro::Task<void> reconnectAll(QList<MCPServerConfig> configs);
    // Connects one server whether or not it is enabled; a connection it
    // replaces is closed.
    QCoro::Task<void> connectServer(MCPServerConfig config);
    // Closes and forgets a server's connection and tools; status disconnected.
    QCoro::Task<void> disconnectServer(QUuid serverId);
    // Lists a live server's tools again; the status stays as it is.
    QCoro::Task<void> refreshTools(QUuid serverId);

    // One server's last tool list, whatever its status, sorted by name with
    // its per-tool switches.
    QList<ServerTool> tools(const QUuid& serverId) const;
    // The tool names of the connected servers, sorted, each once.
    QStringList allToolNames() const;
    // The switched-on tools of the connected servers under `policy`.
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const override;

    // Installs a tool list for a server that has no connection of its own
    // (tools made elsewhere, tests); it counts as connected.
    void setServerTools(const QUuid& serverId, llm::ToolMap tools);

    // The limit on connecting and on each tool listing.
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    // A local server's process id (the leader of its process group), 0 when
    // it has none.
    qint64 serverProcessId(const QUuid& serverId) const;

signals:
    void connectionStatusChanged(const QUuid& serverId);
    void serverToolsChanged();
    void serverConfigsChanged();

private:
    struct Connection {
        std::shared_ptr<llm::mcp::Client> client;
        std::shared_ptr<llm::mcp::Transport> transport;
        QString name;
    };

    const MCPServerConfig* serverConfigForID(const QUuid& id) const;
    void setStatus(const QUuid& id, MCPConnectionStatus status);
    void connectionLost(const QUuid& id, const llm::mcp::Client* client, const QString& reason);
    // The server forgot the session and the client began a new one: the
    // status says so, the tools stay.
    void sessionRenewed(const QUuid& id, const llm::mcp::Client* client, const QString& name, const QString& reason);
    quint64 beginOperation(const QUuid& id);
    bool isCurrent(const QUuid& id, quint64 operation) const;

    QHash<QUuid, Connection> m_connections;
    QMap<QUuid, llm::ToolMap> m_serverTools;
    QMap<QUuid, MCPConnectionStatus> m_connectionStatus;
    QList<MCPServerConfig> m_serverConfigs;
    QHash<QUuid, quint64> m_operations; // the latest connect or disconnect of each server
    std::chrono::milliseconds m_timeLimit = defaultTimeLimit;
};
