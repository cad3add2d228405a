#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "Features/Settings/RecordListModel.h"
#include "Features/Settings/SettingsPaneWork.h"
#include "Features/Settings/StoreBinding.h"
#include "Features/Settings/UnreadableRows.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class MCPManager;
class ModelStore;

// The MCP pane: the stored servers, oldest first, each with its connection
// status, the selection, adding and deleting. Follows the store (edits in
// the detail form, other writers) and the MCP manager's statuses.
//
// Adding stores the record, selects it and, for an enabled server, hands the
// stored configurations to the manager and connects it. Deleting disconnects
// the server first (a local server's processes end), then removes its
// keychain items (tokens, registered client, client secret), then the
// record; a keychain item that can't be removed (no working keychain) does
// not keep the record: it is deleted all the same, and `errorText` names the
// items that stayed. The delete runs in the store's `SettingsWork`, so it
// finishes when the window closes meanwhile; its row says it is being
// deleted until then.
//
// A stored server whose type this version does not know is listed too, at
// the end, as unreadable: it can be selected and deleted, but not edited or
// connected.
class MCPServersViewModel : public RecordListModel {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString selectedServerId READ selectedServerId WRITE setSelectedServerId NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(bool selectionReadable READ selectionReadable NOTIFY selectionChanged)
    Q_PROPERTY(QString unreadableText READ unreadableText NOTIFY selectionChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY canDeleteChanged)
    Q_PROPERTY(bool deleting READ deleting NOTIFY canDeleteChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        TypeTextRole,   // "local" or "remote", as stored
        IsRemoteRole,
        StatusRole,     // "disconnected", "connecting", "connected", "error"
        StatusTextRole, // what the status means, for the accessibility bus
        SelectedRole,
        ReadableRole,
        DeletingRole,
    };
    Q_ENUM(Role)

    explicit MCPServersViewModel(QObject* parent = nullptr);
    ~MCPServersViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);
    ModelStore* store() const;
    MCPManager* manager() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    // The readable servers, in list order.
    QList<MCPServerConfig> servers() const;
    bool isReadable(const QUuid& id) const { return !m_unreadable.contains(id); }
    int rowOf(const QUuid& id) const;

    QString selectedServerId() const;
    void setSelectedServerId(const QString& id);
    Q_INVOKABLE void select(const QString& id) { setSelectedServerId(id); }
    int selectedRow() const;
    bool hasSelection() const { return m_selected.has_value(); }
    bool selectionReadable() const { return !m_selected || isReadable(*m_selected); }
    // What the detail area says of a selected unreadable server; empty
    // otherwise.
    QString unreadableText() const;

    bool canDelete() const;
    bool deleting() const;
    QString errorText() const;
    Q_INVOKABLE void clearError();

    // The add sheet's confirmation: stores the record, selects it and starts
    // connecting it when it is enabled. False, with `errorText` set, when the
    // store refused it.
    bool addServer(const MCPServerConfig& record);

    // Deletes the selected server with no confirmation. Finishes
    // asynchronously; `deleteFinished` reports the outcome.
    Q_INVOKABLE void deleteSelected();

signals:
    void appStateChanged();
    void countChanged();
    void selectionChanged();
    void canDeleteChanged();
    void errorTextChanged();
    void deleteFinished(bool ok);

private:
    void setStore(ModelStore* store);
    void reload();
    void setRows(const QList<MCPServerConfig>& rows);
    void statusChanged(const QUuid& id);
    void setError(const QString& text);
    void emitRowChanged(int row);

    StoreBinding m_binding;
    QList<MCPServerConfig> m_rows;
    UnreadableRows m_unreadable;
    std::optional<QUuid> m_selected;
    // Added behind the store's worker and not stored yet.
    QList<MCPServerConfig> m_pendingAdds;
    SettingsPaneWork m_work{SettingsWork::Pane::mcp};
};
