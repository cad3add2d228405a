/*
 * Connects MCP servers through coroutines that interleave on one thread, and keeps connections,
 * tool lists, statuses and operation numbers in maps keyed by server id. A connect or disconnect
 * first takes a number, then waits, and writes its outcome only if that number is still the
 * latest, so overlapping calls for one server settle on the last one. Clients report back through
 * connectionLost and sessionRenewed, which act only when the reporting client is still the
 * installed one. Status changes go through setStatus, which sends the signals, and the tool
 * queries join the stored lists with the switches in the assigned configurations.
 */
#include "Features/MCP/MCPManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RecordIdentity.h"
#include "Features/MCP/MCPTransportFactory.h"
#include "Features/MCP/StdioMCPTransport.h"
#include "llm/mcp/Client.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <vector>

static const FeatureLogger mcpLog(QStringLiteral("MCP"));

using llm::mcp::Client;
using llm::mcp::ClientError;

namespace {

// The name is captured by value, because the handler stays with the client and can run long after
// this call has returned.
llm::mcp::ClientOptions clientOptions(const QString& name, std::chrono::milliseconds limit)
{
    llm::mcp::ClientOptions options;
    options.clientInfo = MCPTransportFactory::clientInfo();
    // No elicitation, sampling or roots: an empty capability set.
    options.capabilities = QJsonObject();
    options.requestTimeout = limit;
    options.onUncaughtError = [name](const ClientError& error) {
        mcpLog.error([&] {
            return QStringLiteral("[MCP] Uncaught error for server %1: %2").arg(name, error.description());
        });
    };
    return options;
}

// A ClientError brings its own description; for other exceptions what() is read as UTF-8.
QString describe(const std::exception& error)
{
    if (const auto* client = dynamic_cast<const ClientError*>(&error))
        return client->description();
    return QString::fromUtf8(error.what());
}

// Closes a connection that nobody uses any more, without waiting for it.
void closeDetached(std::shared_ptr<Client> client)
{
    if (!client)
        return;
    // The client is a parameter, not a capture: parameters live in the coroutine's frame, while
    // captures would go with the lambda when this function returns.
    auto run = [](std::shared_ptr<Client> c) -> QCoro::Task<void> {
        QCoro::Task<void> closing = c->close();
        co_await closing;
    };
    // The returned task is dropped on purpose. A QCoro task starts at once and runs on without its
    // handle, and its frame keeps the client alive until the close has ended.
    run(std::move(client));
}

} // namespace

MCPManager::MCPManager(QObject* parent)
    : QObject(parent)
{
}

MCPManager::~MCPManager()
{
    // Clients go with their transports, and a local server's transport ends
    // its process group when it goes.
    for (Connection& connection : m_connections) {
        // The members go before QObject's own destructor clears the QPointers, so an onclose fired
        // by a dying client would still see a manager and queue work on it.
        if (connection.client)
            connection.client->onclose = nullptr;
    }
}

void MCPManager::setServerConfigs(QList<MCPServerConfig> configs)
{
    // This only stores the list and tells listeners; connecting is up to the caller.
    m_serverConfigs = std::move(configs);
    emit serverConfigsChanged();
}

std::optional<MCPConnectionStatus> MCPManager::connectionStatus(const QUuid& serverId) const
{
    const auto it = m_connectionStatus.constFind(serverId);
    if (it == m_connectionStatus.cend())
        return std::nullopt;
    return *it;
}

void MCPManager::setStatus(const QUuid& id, MCPConnectionStatus status)
{
    // An equal status is dropped without a signal, so listeners hear of real changes only.
    const auto it = m_connectionStatus.constFind(id);
    if (it != m_connectionStatus.cend() && *it == status)
        return;
    // Worked out before the insert replaces the old entry. Connected to error gives true != false,
    // so the server's tools stop being offered and listeners must hear it; connecting to error
    // gives false != false and stays quiet. A server without a status counts as not connected.
    const bool toolsChange = (it != m_connectionStatus.cend() && it->isConnected()) != status.isConnected();
    m_connectionStatus.insert(id, std::move(status));
    emit connectionStatusChanged(id);
    if (toolsChange && m_serverTools.contains(id))
        emit serverToolsChanged();
}

quint64 MCPManager::beginOperation(const QUuid& id)
{
    // A new id starts from 0, so its first operation is 1. Entries are not removed on disconnect,
    // so a late coroutine can't find its old number in use again.
    return ++m_operations[id];
}

bool MCPManager::isCurrent(const QUuid& id, quint64 operation) const
{
    return m_operations.value(id) == operation;
}

QCoro::Task<void> MCPManager::reconnectAll(QList<MCPServerConfig> configs)
{
    // The manager can be destroyed during any wait below. The QPointer turns null then, and
    // members may be used only after checking it.
    QPointer<MCPManager> self(this);
    std::vector<QCoro::Task<void>> disconnecting;
    // keys() returns a copy, which matters because disconnectServer removes entries from
    // m_connections while this loop runs.
    for (const QUuid& id : m_connections.keys())
        disconnecting.push_back(disconnectServer(id));
    // The tasks are already running, so waiting for them in turn takes about as long as the
    // slowest one, not the sum.
    for (QCoro::Task<void>& task : disconnecting)
        co_await task;
    if (!self)
        co_return;

    // All at once, so that one silent server holds up nobody.
    std::vector<QCoro::Task<void>> connecting;
    for (const MCPServerConfig& config : std::as_const(configs)) {
        if (config.isEnabled)
            connecting.push_back(connectServer(config));
    }
    for (QCoro::Task<void>& task : connecting)
        co_await task;
}

QCoro::Task<void> MCPManager::connectServer(MCPServerConfig config)
{
    QPointer<MCPManager> self(this);
    const QUuid id = config.id;
    const QString name = config.name;
    // Name, id and limit are copied before the first wait, so the later steps can use them even
    // when the manager is gone.
    const std::chrono::milliseconds limit = m_timeLimit;
    // Taking the number makes an earlier connect of this server stale at once, even while it is
    // still waiting.
    const quint64 operation = beginOperation(id);
    setStatus(id, MCPConnectionStatus::connecting());

    std::shared_ptr<llm::mcp::Transport> transport;
    std::shared_ptr<Client> client;
    llm::ToolMap tools;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::shared_ptr<llm::mcp::Transport>> making = MCPTransportFactory::createTransport(config);
        transport = co_await making;
        QCoro::Task<std::shared_ptr<Client>> connecting = Client::connect(transport, clientOptions(name, limit));
        client = co_await connecting;
        llm::mcp::RequestOptions listing;
        // The listing gets the limit for itself; time already spent on connecting is not taken
        // off.
        listing.timeout = limit;
        QCoro::Task<llm::ToolMap> listed = client->tools(listing);
        tools = co_await listed;
        // The connection may have ended before onclose is installed below, and then nobody would
        // report it. Without this test a dead client would be entered as connected.
        if (!client->isConnected())
            throw ClientError::closed();
    } catch (const std::exception& error) {
        // The failure is only noted here, since C++ allows no co_await inside a catch block and
        // the client may still have to be closed.
        failure = describe(error);
    }

    // The null check comes first, because isCurrent reads a member.
    if (!self || !isCurrent(id, operation)) {
        // A later connect or disconnect of this server owns it now.
        if (self)
            mcpLog.info([&] { return QStringLiteral("[MCP] Dropped a superseded connection to '%1'").arg(name); });
        // The client is a local of this coroutine, so it is closed even if the manager no longer
        // exists.
        if (client) {
            QCoro::Task<void> closing = client->close();
            co_await closing;
        }
        co_return;
    }

    if (failure) {
        // The status is set before the close, so the failure shows without waiting for the server
        // to finish closing.
        setStatus(id, MCPConnectionStatus::error(*failure));
        mcpLog.error([&] { return QStringLiteral("[MCP] Failed to connect to '%1': %2").arg(name, *failure); });
        if (client) {
            QCoro::Task<void> closing = client->close();
            co_await closing;
        }
        co_return;
    }

    // A plain pointer, used only to compare. Capturing the shared_ptr in the client's own handlers
    // would make the client own itself and never go away.
    const Client* installed = client.get();
    client->onclose = [self, id, installed](const ClientError& reason) {
        // Later: the client is inside its transport's callback now.
        if (!self)
            return;
        // The text is taken now, since the reference need not outlive this callback.
        const QString text = reason.description();
        QTimer::singleShot(0, self.data(), [self, id, installed, text] {
            if (self)
                self->connectionLost(id, installed, text);
        });
    };
    // This one can run directly: it changes the status but neither removes nor closes the client
    // that is calling.
    client->onSessionRenewed = [self, id, installed, name](const ClientError& reason) {
        if (self)
            self->sessionRenewed(id, installed, name, reason.description());
    };
    // The old entry is copied before the insert overwrites it, which keeps the replaced client
    // alive until it is closed below.
    const Connection previous = m_connections.value(id);
    m_connections.insert(id, Connection{client, transport, name});
    // Connection and tools are in place before the status changes, so a slot run by the signals
    // already finds them.
    m_serverTools.insert(id, tools);
    const qsizetype count = tools.size();
    setStatus(id, MCPConnectionStatus::connected());
    emit serverToolsChanged();
    mcpLog.info([&] { return QStringLiteral("[MCP] Connected to '%1' with %2 tools").arg(name).arg(count); });

    if (previous.client) {
        // Cleared first, so that this deliberate close is not reported as a loss. The manager
        // isn't used after the wait, so no further check of self is needed.
        previous.client->onclose = nullptr;
        QCoro::Task<void> closing = previous.client->close();
        co_await closing;
    }
}

void MCPManager::sessionRenewed(const QUuid& id, const Client* client, const QString& name, const QString& reason)
{
    const auto it = m_connections.constFind(id);
    // A client that has been replaced must not write its news into its successor's status.
    if (it == m_connections.cend() || it->client.get() != client)
        return;
    // The note makes this status differ from a plain connected one, so connectionStatusChanged is
    // sent; connected stays connected, so the tools signal is not.
    setStatus(id, MCPConnectionStatus::connected(QStringLiteral("new session: %1").arg(reason)));
    mcpLog.notice([&] { return QStringLiteral("[MCP] Started a new session with '%1': %2").arg(name, reason); });
}

void MCPManager::connectionLost(const QUuid& id, const Client* client, const QString& reason)
{
    const auto it = m_connections.find(id);
    // The call was queued, so the server may have been disconnected or reconnected since; then the
    // loss is old news.
    if (it == m_connections.end() || it->client.get() != client)
        return;
    // The copy keeps the client and the name past the erase, for the log and the close. The tool
    // list stays in m_serverTools, but the error status keeps it out of activeTools.
    const Connection lost = *it;
    m_connections.erase(it);
    // A new attempt starts only from a caller: no silent restart.
    setStatus(id, MCPConnectionStatus::error(reason));
    mcpLog.error([&] { return QStringLiteral("[MCP] Lost the connection to '%1': %2").arg(lost.name, reason); });
    closeDetached(lost.client);
}

QCoro::Task<void> MCPManager::disconnectServer(QUuid serverId)
{
    QPointer<MCPManager> self(this);
    // This also makes a connect in progress stale: it will close its own client when it resumes.
    const quint64 operation = beginOperation(serverId);
    const Connection connection = m_connections.value(serverId);
    if (connection.client) {
        connection.client->onclose = nullptr;
        QCoro::Task<void> closing = connection.client->close();
        co_await closing;
    }
    // A connect started during the close has taken over the server, and its entries must stay.
    if (!self || !isCurrent(serverId, operation))
        co_return;
    m_connections.remove(serverId);
    // Once the list is removed, setStatus finds no tools for this id and leaves out
    // serverToolsChanged, so it is sent here.
    const bool hadTools = m_serverTools.remove(serverId) > 0;
    setStatus(serverId, MCPConnectionStatus::disconnected());
    if (hadTools)
        emit serverToolsChanged();
}

QCoro::Task<void> MCPManager::refreshTools(QUuid serverId)
{
    QPointer<MCPManager> self(this);
    // The shared_ptr holds the client through the wait, even if the server is disconnected
    // meanwhile.
    const std::shared_ptr<Client> client = m_connections.value(serverId).client;
    if (!client)
        co_return;
    llm::mcp::RequestOptions listing;
    listing.timeout = m_timeLimit;
    llm::ToolMap tools;
    std::optional<QString> failure;
    try {
        QCoro::Task<llm::ToolMap> listed = client->tools(listing);
        tools = co_await listed;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    // A failed listing leaves both the old tool list and the status as they were.
    if (failure) {
        mcpLog.error([&] {
            return QStringLiteral("[MCP] Failed to refresh tools for %1: %2")
                .arg(RecordIdentity::uuidText(serverId), *failure);
        });
        co_return;
    }
    // Replaced or gone meanwhile: this list belongs to nobody.
    if (m_connections.value(serverId).client != client)
        co_return;
    m_serverTools.insert(serverId, tools);
    emit serverToolsChanged();
}

const MCPServerConfig* MCPManager::serverConfigForID(const QUuid& id) const
{
    // The returned pointer points into m_serverConfigs and holds only until the list is next
    // assigned. An unknown id gives null.
    for (const MCPServerConfig& config : m_serverConfigs) {
        if (config.id == id)
            return &config;
    }
    return nullptr;
}

QList<MCPManager::ServerTool> MCPManager::tools(const QUuid& serverId) const
{
    const auto server = m_serverTools.constFind(serverId);
    if (server == m_serverTools.cend())
        return {};
    const MCPServerConfig* config = serverConfigForID(serverId);
    const QMap<QString, bool> switches = config ? config->toolStates() : QMap<QString, bool>();
    QList<ServerTool> list;
    for (auto tool = server->cbegin(); tool != server->cend(); ++tool) {
        std::optional<QString> description;
        if (!tool->description.isEmpty())
            description = tool->description;
        // A tool without a switch is on, and so is every tool of a server without a configuration.
        list.append(ServerTool{tool.key(), description, switches.value(tool.key(), true)});
    }
    // Code-unit order: upper case before lower case.
    std::sort(list.begin(), list.end(), [](const ServerTool& a, const ServerTool& b) { return a.name < b.name; });
    return list;
}

QStringList MCPManager::allToolNames() const
{
    // A set, because two servers may offer the same name: "search" from both appears once.
    QSet<QString> names;
    for (auto server = m_serverTools.cbegin(); server != m_serverTools.cend(); ++server) {
        if (!m_connectionStatus.value(server.key()).isConnected())
            continue;
        for (auto tool = server->cbegin(); tool != server->cend(); ++tool)
            names.insert(tool.key());
    }
    QStringList sorted(names.cbegin(), names.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

llm::ToolMap MCPManager::activeTools(const std::optional<ToolExecutionPolicy>& policy) const
{
    // toolsEnabled is compared with false here and with true below: the first gives no tools, and
    // only the second applies the allow list.
    if (policy && policy->toolsEnabled == false)
        return {};

    llm::ToolMap result;
    for (auto server = m_serverTools.cbegin(); server != m_serverTools.cend(); ++server) {
        if (!m_connectionStatus.value(server.key()).isConnected())
            continue;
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
        // No list means no restriction, while an empty list removes every tool.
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

void MCPManager::setServerTools(const QUuid& serverId, llm::ToolMap tools)
{
    // The list is stored before the status, so that setStatus already finds tools for this server.
    m_serverTools.insert(serverId, std::move(tools));
    setStatus(serverId, MCPConnectionStatus::connected());
    emit serverToolsChanged();
}

qint64 MCPManager::serverProcessId(const QUuid& serverId) const
{
    // The entry in the map still owns the transport after the temporary copy is gone, so the
    // pointer stays valid here. A missing connection gives null, and the cast of null gives null,
    // hence 0.
    const auto* stdio = dynamic_cast<const StdioMCPTransport*>(m_connections.value(serverId).transport.get());
    return stdio ? stdio->processId() : 0;
}
