/*
 * Lists the system tool categories and the MCP servers as cards with switches for their tools.
 * Signals from the app state, the two managers and the store lead to `rebuild`, which makes a
 * fresh list with `buildCards` and tells the view only what differs. System tools are switched
 * through their manager, while a server's switches are saved in its store record by
 * `saveServerSwitches`. Saves that still wait are kept in `m_pendingSwitches` and laid over the
 * stored switches, so the cards show them at once.
 */
#include "Features/Settings/Tools/SystemToolsViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/MCP/MCPServerForm.h"
#include "Features/Settings/MCP/MCPSettingsActions.h"
#include "Features/SystemTools/SystemToolManager.h"

#include <QVariantMap>

#include <algorithm>
#include <memory>

static const FeatureLogger toolsPaneLog(QStringLiteral("Settings"));

namespace {

// Tells server cards from category cards, whose key is the bare category name. `buildCards` writes
// it and `serverIdOf` reads it, so both depend on the same text.
const QString serverPrefix = QStringLiteral("mcp:");

// "mcp:" followed by a UUID gives that id. A category such as "Notes" gives nothing, and so does
// the prefix with text that is no UUID, which parses to a null id.
std::optional<QUuid> serverIdOf(const QString& key)
{
    if (!key.startsWith(serverPrefix))
        return std::nullopt;
    const QUuid id(key.mid(serverPrefix.size()));
    return id.isNull() ? std::nullopt : std::optional<QUuid>(id);
}

} // namespace

int SystemToolsViewModel::Card::enabledCount() const
{
    return int(std::count_if(tools.cbegin(), tools.cend(), [](const ToolEntry& t) { return t.enabled; }));
}

SystemToolsViewModel::SystemToolsViewModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

SystemToolsViewModel::~SystemToolsViewModel() = default;

AppState* SystemToolsViewModel::appState() const
{
    return m_appState.data();
}

// This and the next two getters read through the state on each call, so a replaced manager or
// store is picked up and a missing state gives null.
SystemToolManager* SystemToolsViewModel::toolManager() const
{
    return m_appState ? m_appState->systemToolManager() : nullptr;
}

MCPManager* SystemToolsViewModel::mcpManager() const
{
    return m_appState ? m_appState->mcpManager() : nullptr;
}

ModelStore* SystemToolsViewModel::store() const
{
    return m_appState ? m_appState->modelContainer() : nullptr;
}

void SystemToolsViewModel::setAppState(AppState* state)
{
    if (m_appState == state)
        return;
    // Order matters: the two calls below read `m_appState`, and the signal goes out last so that
    // listeners find the new cards.
    m_appState = state;
    connectSources();
    rebuild();
    emit appStateChanged();
}

void SystemToolsViewModel::connectSources()
{
    // This method runs again on each container change; without dropping the old connections, one
    // signal would rebuild the cards several times.
    for (const QMetaObject::Connection& c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    if (!m_appState)
        return;
    // Another container means another store to listen to, so the connections are all made anew,
    // this one included, before the cards are read again.
    m_connections << connect(m_appState, &AppState::modelContainerChanged, this, [this] {
        connectSources();
        rebuild();
    });
    if (SystemToolManager* tools = toolManager())
        m_connections << connect(tools, &SystemToolManager::toolStatesChanged, this, &SystemToolsViewModel::rebuild);
    if (MCPManager* mcp = mcpManager()) {
        m_connections << connect(mcp, &MCPManager::connectionStatusChanged, this, &SystemToolsViewModel::rebuild);
        m_connections << connect(mcp, &MCPManager::serverToolsChanged, this, &SystemToolsViewModel::rebuild);
        m_connections << connect(mcp, &MCPManager::serverConfigsChanged, this, &SystemToolsViewModel::rebuild);
    }
    if (ModelStore* s = store())
        m_connections << connect(s, &ModelStore::mcpServerConfigsChanged, this, &SystemToolsViewModel::rebuild);
}

QString SystemToolsViewModel::iconForCategory(const QString& category)
{
    static const QHash<QString, QString> symbols{
        {QStringLiteral("Calendar"), QStringLiteral("calendar")},
        {QStringLiteral("Reminders"), QStringLiteral("checklist")},
        {QStringLiteral("Notes"), QStringLiteral("note.text")},
        {QStringLiteral("Finder"), QStringLiteral("folder")},
        {QStringLiteral("Shortcuts"), QStringLiteral("arrow.trianglehead.branch")},
        {QStringLiteral("System"), QStringLiteral("gearshape")},
        {QStringLiteral("Files"), QStringLiteral("doc.text")},
        {QStringLiteral("Documents"), QStringLiteral("doc.richtext")},
        {QStringLiteral("Network"), QStringLiteral("network")},
    };
    // Categories without an entry above get the wrench.
    return symbols.value(category, QStringLiteral("wrench"));
}

QList<MCPServerConfig> SystemToolsViewModel::sortedByName(QList<MCPServerConfig> servers)
{
    // Stable, so servers of the same name keep the order the store gave them. The comparison is by
    // character code: "Zed" comes before "abc".
    std::stable_sort(servers.begin(), servers.end(),
                     [](const MCPServerConfig& a, const MCPServerConfig& b) { return a.name < b.name; });
    return servers;
}

// Makes the whole list without touching `m_cards`: first the categories in the manager's order,
// then the servers by name. Without a store only the categories are returned.
QList<SystemToolsViewModel::Card> SystemToolsViewModel::buildCards() const
{
    QList<Card> cards;
    if (const SystemToolManager* tools = toolManager()) {
        for (const QString& category : tools->categories()) {
            Card card;
            card.key = category;
            card.title = category;
            card.iconSource = QStringLiteral("qrc:/Resources/icons/%1.svg").arg(iconForCategory(category));
            for (const SystemToolManager::ToolSummary& tool : tools->tools(category))
                card.tools.append(ToolEntry{tool.name, tool.description, tool.enabled});
            cards.append(card);
        }
    }
    ModelStore* s = store();
    if (!s)
        return cards;
    StoreError error;
    const QList<MCPServerConfig> servers = s->fetchMCPServerConfigs(&error);
    // Failure is read from the error's text, because an empty list alone could also mean that
    // there are no servers.
    if (!error.description().isEmpty()) {
        // Keep the server cards shown; the next change tries again.
        for (const Card& card : m_cards) {
            // `m_cards` is still the list of the last rebuild here, as `rebuild` replaces it only
            // after this method has returned.
            if (card.isServer)
                cards.append(card);
        }
        return cards;
    }
    const MCPManager* mcp = mcpManager();
    for (const MCPServerConfig& server : sortedByName(servers)) {
        Card card;
        card.key = serverPrefix + RecordIdentity::uuidText(server.id);
        card.isServer = true;
        card.title = server.name;
        // Without a manager the status stays empty and the card gets no tools, but the server is
        // still listed.
        const std::optional<MCPConnectionStatus> status = mcp ? mcp->connectionStatus(server.id) : std::nullopt;
        card.status = MCPServerForm::statusKey(status);
        card.statusText = MCPServerForm::statusText(status);
        // The record's switches, which the manager is handed on every save.
        QMap<QString, bool> switches = server.toolStates();
        // Switches still waiting behind the store's worker show as set.
        for (const auto& [pendingId, change] : m_pendingSwitches) {
            // Applied in the order they were made, so the last change to a tool wins: off and then
            // on shows as on.
            if (pendingId == server.id)
                change(switches);
        }
        if (mcp) {
            // The manager gives the tools and the record only their switches; a tool the record
            // has no switch for counts as enabled.
            for (const MCPManager::ServerTool& tool : mcp->tools(server.id))
                card.tools.append(ToolEntry{tool.name, tool.description.value_or(QString()), switches.value(tool.name, true)});
        }
        cards.append(card);
    }
    return cards;
}

// Cards keep their rows while the set of cards stays; only a new or removed
// category or server resets the list.
void SystemToolsViewModel::rebuild()
{
    const QList<Card> next = buildCards();
    // Keys are compared row by row, so a changed order resets the list too, for example when a
    // renamed server sorts to another place.
    bool sameKeys = next.size() == m_cards.size();
    for (int i = 0; sameKeys && i < next.size(); ++i)
        sameKeys = next.at(i).key == m_cards.at(i).key;
    if (!sameKeys) {
        // Read before the list is replaced. If one card goes as another comes, the list is reset
        // but `countChanged` is not sent.
        const int oldCount = int(m_cards.size());
        beginResetModel();
        m_cards = next;
        endResetModel();
        if (oldCount != m_cards.size())
            emit countChanged();
        return;
    }
    for (int i = 0; i < next.size(); ++i) {
        // Equal keys mean equal length, so the row fits both lists; a card that did not change
        // sends nothing.
        if (next.at(i) == m_cards.at(i))
            continue;
        m_cards[i] = next.at(i);
        emit dataChanged(index(i), index(i));
    }
}

int SystemToolsViewModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is one of its own rows, which has no children.
    return parent.isValid() ? 0 : int(m_cards.size());
}

QVariant SystemToolsViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_cards.size())
        return {};
    const Card& card = m_cards.at(index.row());
    switch (role) {
    case KeyRole: return card.key;
    case IsServerRole: return card.isServer;
    case Qt::DisplayRole:
    case TitleRole: return card.title;
    case IconSourceRole: return card.iconSource;
    case StatusRole: return card.status;
    case StatusTextRole: return card.statusText;
    case EnabledCountRole: return card.enabledCount();
    case TotalCountRole: return int(card.tools.size());
    // Three enabled tools out of five give "3/5".
    case CountTextRole: return QStringLiteral("%1/%2").arg(card.enabledCount()).arg(card.tools.size());
    case AllEnabledRole: return card.allEnabled();
    case HasToolsRole: return !card.tools.isEmpty();
    // Plain maps, so that a view can read the tools without knowing `ToolEntry`.
    case ToolsRole: {
        QVariantList tools;
        for (const ToolEntry& tool : card.tools) {
            tools.append(QVariantMap{{QStringLiteral("name"), tool.name},
                                     {QStringLiteral("description"), tool.description},
                                     {QStringLiteral("enabled"), tool.enabled}});
        }
        return tools;
    }
    // Kept by card key apart from the cards, so an open card stays open through a rebuild or a
    // reset.
    case ExpandedRole: return m_expanded.contains(card.key);
    }
    return {};
}

QHash<int, QByteArray> SystemToolsViewModel::roleNames() const
{
    return {{KeyRole, "cardKey"},           {IsServerRole, "isServer"},       {TitleRole, "title"},
            {IconSourceRole, "iconSource"}, {StatusRole, "status"},           {StatusTextRole, "statusText"},
            {EnabledCountRole, "enabledCount"}, {TotalCountRole, "totalCount"}, {CountTextRole, "countText"},
            {AllEnabledRole, "allEnabled"}, {HasToolsRole, "hasTools"},       {ToolsRole, "tools"},
            {ExpandedRole, "expanded"}};
}

int SystemToolsViewModel::rowOf(const QString& key) const
{
    for (int i = 0; i < m_cards.size(); ++i) {
        if (m_cards.at(i).key == key)
            return i;
    }
    return -1;
}

void SystemToolsViewModel::toggleExpanded(const QString& key)
{
    const int row = rowOf(key);
    if (row < 0)
        return;
    // `remove` returns false when the key was not there, so one lookup both closes an open card
    // and finds a closed one to open.
    if (!m_expanded.remove(key))
        m_expanded.insert(key);
    emit dataChanged(index(row), index(row), {ExpandedRole});
}

// Applies `change` to the server's stored switches. Returns false without a store, or when the
// write ran at once and failed. A write that has to wait returns true before its outcome is known.
bool SystemToolsViewModel::saveServerSwitches(const QUuid& id, const SwitchChange& change)
{
    ModelStore* s = store();
    if (!s)
        return false;
    // The switches are changed on the record as the store holds it when the
    // write runs; while the store's worker writes (a large answer) that waits
    // behind it there instead of holding up the interface, and the cards show
    // the change meanwhile.
    auto error = std::make_shared<StoreError>();
    auto saved = std::make_shared<bool>(false);
    const bool ranHere = s->writeInOrder(
        [id, change, error, saved](ModelStore& writer) {
            std::optional<MCPServerConfig> record = writer.fetchMCPServerConfig(id, error.get());
            // A record that can't be fetched leaves `saved` false, so nothing is written and
            // nothing is published.
            if (!record)
                return;
            QMap<QString, bool> switches = record->toolStates();
            change(switches);
            record->setToolStates(switches);
            *saved = writer.save(*record, error.get());
            if (!*saved)
                toolsPaneLog.warning(
                    [&] { return QStringLiteral("Saving MCP tool switches failed: %1").arg(error->description()); });
        },
        [self = QPointer<SystemToolsViewModel>(this), id, error, saved] {
            if (!self)
                return;
            // Drops only the oldest waiting change of this server, which is the one just written,
            // as writes run in order. With two waiting, the second stays laid over the card until
            // its own write ends.
            for (qsizetype i = 0; i < self->m_pendingSwitches.size(); ++i) {
                if (self->m_pendingSwitches.at(i).first == id) {
                    self->m_pendingSwitches.removeAt(i);
                    break;
                }
            }
            if (*saved)
                MCPSettingsActions::publishConfigs(self->mcpManager(), self->store());
            // Runs after a failed save too: the change is no longer waiting, so the card goes back
            // to what the store holds.
            self->rebuild();
        });
    // Only a write that still waits is remembered; its completion above takes it out again.
    if (!ranHere)
        m_pendingSwitches.append({id, change});
    return !ranHere || *saved;
}

void SystemToolsViewModel::setAllEnabled(const QString& key, bool enabled)
{
    if (const std::optional<QUuid> id = serverIdOf(key)) {
        // Switching all of a server's tools needs the manager's list of them, so without a manager
        // nothing is changed.
        const MCPManager* mcp = mcpManager();
        if (!mcp)
            return;
        const QList<MCPManager::ServerTool> listed = mcp->tools(*id);
        // Sets the tools listed at this moment and leaves other switches in the record alone. The
        // list is captured by value, since the change may run later and again in `buildCards`.
        saveServerSwitches(*id, [listed, enabled](QMap<QString, bool>& switches) {
            for (const MCPManager::ServerTool& tool : listed)
                switches.insert(tool.name, enabled);
        });
        // A waiting change sends no signal of its own, so the cards are rebuilt here to show it.
        rebuild();
        return;
    }
    // No rebuild is called for here: the manager's `toolStatesChanged` is connected to it. The key
    // is the category name.
    if (SystemToolManager* tools = toolManager())
        tools->setAllEnabled(enabled, key);
}

void SystemToolsViewModel::setToolEnabled(const QString& key, const QString& toolName, bool enabled)
{
    if (const std::optional<QUuid> id = serverIdOf(key)) {
        saveServerSwitches(*id, [toolName, enabled](QMap<QString, bool>& switches) { switches.insert(toolName, enabled); });
        rebuild();
        return;
    }
    // For system tools the name alone picks the tool; the card's key served only to rule out a
    // server.
    if (SystemToolManager* tools = toolManager())
        tools->setEnabled(enabled, toolName);
}
