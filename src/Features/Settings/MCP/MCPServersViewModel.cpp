/*
 * List model that keeps its rows in step with the store and reads connection statuses live from
 * the MCP manager. Store changes and finished adds lead to reload(), which fetches the records,
 * appends adds still waiting to be written, merges in the unreadable ones and hands the result to
 * setRows(), where a selection without a row is dropped. Statuses are not kept in the rows: data()
 * asks the manager each time, and a status signal just has the row repainted. Deletions run in
 * m_work, which also holds the error text and reports back through its signals.
 */
#include "Features/Settings/MCP/MCPServersViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/MCP/MCPServerForm.h"
#include "Features/Settings/MCP/MCPSettingsActions.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <memory>

static const FeatureLogger serversLog(QStringLiteral("Settings"));

MCPServersViewModel::MCPServersViewModel(QObject* parent)
    : RecordListModel(parent)
    , m_binding(this, [this] {
        // The work is the store's: it changes only with the store.
        m_work.follow(store());
        // Has to come after m_work follows the new store, because views that repaint during the
        // reload ask m_work through data() whether a row is being deleted.
        reload();
    })
{
    m_binding.follow(&ModelStore::mcpServerConfigsChanged, [this] { reload(); });
    connect(&m_work, &SettingsPaneWork::noteChanged, this, &MCPServersViewModel::errorTextChanged);
    connect(&m_work, &SettingsPaneWork::deletingChanged, this, [this](const QUuid& id) {
        emitRowChanged(rowOf(id));
        emit canDeleteChanged();
    });
    connect(&m_work, &SettingsPaneWork::deleted, this, [this](const QUuid& id, bool ok) {
        // deleteSelected() has already cleared the selection, but the row stays in the list while
        // the deletion runs and can be selected again. This clears it once more, also when the
        // deletion failed.
        if (m_selected == id)
            setSelectedServerId(QString());
        emit deleteFinished(ok);
    });
}

MCPServersViewModel::~MCPServersViewModel() = default;

AppState* MCPServersViewModel::appState() const
{
    return m_binding.appState();
}

ModelStore* MCPServersViewModel::store() const
{
    return m_binding.store();
}

MCPManager* MCPServersViewModel::manager() const
{
    return appState() ? appState()->mcpManager() : nullptr;
}

void MCPServersViewModel::setAppState(AppState* state)
{
    if (appState() == state)
        return;
    // manager() goes through m_binding, so the old manager can be reached just until the binding
    // gets the new state below. Left connected, it would go on triggering repaints here.
    if (MCPManager* old = manager())
        disconnect(old, nullptr, this, nullptr);
    if (MCPManager* next = state ? state->mcpManager() : nullptr)
        connect(next, &MCPManager::connectionStatusChanged, this, &MCPServersViewModel::statusChanged);
    m_binding.setAppState(state);
    // Every dot follows the new state's manager (or turns gray without one).
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {StatusRole, StatusTextRole});
    emit appStateChanged();
}

void MCPServersViewModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

int MCPServersViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MCPServersViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const MCPServerConfig& server = m_rows.at(index.row());
    const bool deleting = m_work.isDeleting(server.id);
    // Deleting is checked before readability because an unreadable server can be deleted too, and
    // its row should then say so as well.
    if (role == DeletingRole)
        return deleting;
    if (deleting && role == StatusTextRole)
        return QStringLiteral("Deleting…");
    // An unreadable row has nothing but its id and name filled in, so type and status must not be
    // read from the record's defaults. The remaining roles fall through to the common switch
    // below.
    if (!isReadable(server.id)) {
        switch (role) {
        case TypeTextRole: return m_unreadable.typeLabel(server.id);
        case IsRemoteRole: return false;
        case StatusRole: return MCPServerForm::statusKey(std::nullopt);
        case StatusTextRole: return MCPServerForm::statusText(std::nullopt);
        default: break;
        }
    }
    const MCPManager* mcp = manager();
    // Without a manager the status is none, which the form helpers show as disconnected.
    const std::optional<MCPConnectionStatus> status = mcp ? mcp->connectionStatus(server.id) : std::nullopt;
    switch (role) {
    case IdRole: return RecordIdentity::uuidText(server.id);
    case Qt::DisplayRole:
    case NameRole: return server.name;
    case TypeTextRole: return rawValue(server.serverType);
    case IsRemoteRole: return server.serverType == MCPServerType::remote;
    case StatusRole: return MCPServerForm::statusKey(status);
    case StatusTextRole: return MCPServerForm::statusText(status);
    case SelectedRole: return m_selected == server.id;
    case ReadableRole: return isReadable(server.id);
    }
    return {};
}

QHash<int, QByteArray> MCPServersViewModel::roleNames() const
{
    return {{IdRole, "serverId"},     {NameRole, "name"},       {TypeTextRole, "typeText"},
            {IsRemoteRole, "isRemote"}, {StatusRole, "status"}, {StatusTextRole, "statusText"},
            {SelectedRole, "selected"}, {ReadableRole, "readable"},
            {DeletingRole, "deleting"}};
}

QList<MCPServerConfig> MCPServersViewModel::servers() const
{
    return m_unreadable.readable(m_rows);
}

QString MCPServersViewModel::unreadableText() const
{
    if (!m_selected || isReadable(*m_selected))
        return {};
    return m_unreadable.detailText(QStringLiteral("server"), *m_selected);
}

int MCPServersViewModel::rowOf(const QUuid& id) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).id == id)
            return i;
    }
    return -1;
}

QString MCPServersViewModel::selectedServerId() const
{
    return m_selected ? RecordIdentity::uuidText(*m_selected) : QString();
}

// Text that is no id, or an id without a row, clears the selection. A new server must therefore be
// in m_rows before it can be selected.
void MCPServersViewModel::setSelectedServerId(const QString& text)
{
    std::optional<QUuid> next;
    const QUuid id(text);
    if (!id.isNull() && rowOf(id) >= 0)
        next = id;
    if (next == m_selected)
        return;
    const int oldRow = m_selected ? rowOf(*m_selected) : -1;
    // Set before the rows are announced as changed, since data() compares against m_selected for
    // SelectedRole; the old row was looked up beforehand.
    m_selected = next;
    emitRowChanged(oldRow);
    emitRowChanged(next ? rowOf(*next) : -1);
    emit selectionChanged();
    emit canDeleteChanged();
}

int MCPServersViewModel::selectedRow() const
{
    return m_selected ? rowOf(*m_selected) : -1;
}

void MCPServersViewModel::clearError()
{
    setError(QString());
}

void MCPServersViewModel::setError(const QString& text)
{
    // Errors from adding and notes from deleting share this one text, so a later one replaces the
    // earlier. errorTextChanged follows from the work's noteChanged signal.
    m_work.setNote(text);
}

bool MCPServersViewModel::canDelete() const
{
    return m_selected && !m_work.isDeleting(*m_selected);
}

bool MCPServersViewModel::deleting() const
{
    return m_work.isDeleting();
}

QString MCPServersViewModel::errorText() const
{
    return m_work.note();
}

void MCPServersViewModel::emitRowChanged(int row)
{
    if (row >= 0 && row < m_rows.size())
        emit dataChanged(index(row), index(row));
}

void MCPServersViewModel::statusChanged(const QUuid& id)
{
    // The manager may report a server that has no row here; that is ignored.
    const int row = rowOf(id);
    if (row >= 0)
        emit dataChanged(index(row), index(row), {StatusRole, StatusTextRole});
}

void MCPServersViewModel::reload()
{
    if (!store()) {
        setRows({});
        return;
    }
    StoreError error;
    QList<MCPServerConfig> rows = store()->fetchMCPServerConfigs(&error);
    if (!error.description().isEmpty()) {
        // Keep what is shown; the next change tries again.
        serversLog.warning([&] { return QStringLiteral("MCP server list fetch failed: %1").arg(error.description()); });
        return;
    }
    // Servers added behind the store's worker and not stored yet show as added.
    for (const MCPServerConfig& added : std::as_const(m_pendingAdds)) {
        // The store's change signal can cause a reload after the record is written but before the
        // add's completion has taken it off the pending list. Without this test the server would
        // then be listed twice.
        if (std::none_of(rows.cbegin(), rows.cend(), [&](const MCPServerConfig& s) { return s.id == added.id; }))
            rows.append(added);
    }
    const bool reset = takeUnreadable(m_rows, rows, m_unreadable, store()->fetchUnreadableMCPServerConfigs(),
                                      [](const UnreadableRecord& record) {
                                          MCPServerConfig row;
                                          row.id = record.id;
                                          row.name = record.name;
                                          return row;
                                      });
    setRows(rows);
    // selectionReadable and unreadableText depend on m_unreadable, and setRows() doesn't announce
    // them when the selection and the row count stay the same.
    if (reset)
        emit selectionChanged();
}

// Row-level changes, so the list keeps its delegates; the store lists
// servers oldest first, so rows never change places (if they do, a reset).
void MCPServersViewModel::setRows(const QList<MCPServerConfig>& next)
{
    const int oldCount = int(m_rows.size());
    syncRows(m_rows, next);
    if (m_selected && rowOf(*m_selected) < 0) {
        m_selected.reset();
        emit selectionChanged();
        emit canDeleteChanged();
    } else if (m_selected && oldCount != m_rows.size()) {
        // The selected id is the same but its row may have moved: with row 2 selected, removing
        // row 0 makes selectedRow 1.
        emit selectionChanged();
    }
    if (oldCount != m_rows.size())
        emit countChanged();
}

bool MCPServersViewModel::addServer(const MCPServerConfig& record)
{
    if (!store()) {
        setError(QStringLiteral("The data store is unavailable."));
        return false;
    }
    // While the store's worker writes (a large answer), the add waits behind
    // it there instead of holding up the interface; the list shows the new
    // server meanwhile, and it is connected once stored.
    auto error = std::make_shared<StoreError>();
    // Shared with both callbacks, because a queued write finishes after this method has returned.
    auto saved = std::make_shared<bool>(false);
    const bool ranHere = store()->writeInOrder(
        [record, error, saved](ModelStore& writer) { *saved = writer.save(record, error.get()); },
        [self = QPointer<MCPServersViewModel>(this), record, error, saved] {
            // When the pane has closed meanwhile, the write has still been tried, but its outcome
            // is not shown and the server is not connected from here.
            if (!self)
                return;
            // Must happen before either reload below, or a server the store refused would be put
            // back into the list as pending.
            self->m_pendingAdds.removeIf([&](const MCPServerConfig& s) { return s.id == record.id; });
            if (!*saved) {
                serversLog.error(
                    [&] { return QStringLiteral("Adding an MCP server failed: %1").arg(error->description()); });
                self->setError(error->description());
                // For a queued add, the caller was already told true. This reload takes the row
                // away again, and setRows() drops the selection with it; the error text is what
                // remains.
                self->reload();
                return;
            }
            serversLog.info([&] {
                return QStringLiteral("MCP server added id=%1 type=%2")
                    .arg(RecordIdentity::uuidText(record.id), rawValue(record.serverType));
            });
            self->setError(QString());
            self->reload();
            if (MCPManager* mcp = self->manager(); mcp && record.isEnabled) {
                // Published before connecting, so the manager already holds the stored
                // configurations, the new server among them, when the connection starts.
                MCPSettingsActions::publishConfigs(mcp, self->store());
                // The manager outlives the pane: the connection goes on when
                // the window closes.
                QCoro::connect(mcp->connectServer(record), mcp, [] {});
            }
        });
    // A queued write has no settled result yet, so *saved is read just when the write ran here.
    // True therefore means stored or waiting to be stored.
    if (ranHere && !*saved)
        return false;
    if (!ranHere) {
        m_pendingAdds.append(record);
        // Gives the pending server its row, without which the selection below would be cleared
        // instead of set.
        reload();
    }
    setSelectedServerId(RecordIdentity::uuidText(record.id));
    return true;
}

void MCPServersViewModel::deleteSelected()
{
    if (!canDelete())
        return;
    // Id and name are copied first, because selectedRow() is -1 once the selection is cleared.
    // Until then the row is valid, as setRows() drops a selection that has none.
    const QUuid id = *m_selected;
    const QString name = m_rows.at(selectedRow()).name;
    // The placeholder shows at once; the deletion goes on behind it.
    setSelectedServerId(QString());
    if (!m_work.work()) {
        setError(QStringLiteral("The data store is unavailable."));
        emit deleteFinished(false);
        return;
    }
    // The outcome comes back through the work's deleted signal, which the constructor turns into
    // deleteFinished.
    m_work.work()->deleteMCPServer(manager(), id, name);
}
