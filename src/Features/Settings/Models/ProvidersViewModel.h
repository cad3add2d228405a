#pragma once

#include "Core/Models/ProviderConfig.h"
#include "Features/Settings/RecordListModel.h"
#include "Features/Settings/SettingsPaneWork.h"
#include "Features/Settings/StoreBinding.h"
#include "Features/Settings/UnreadableRows.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class ModelStore;

// The Models pane: the stored providers as a list keyed by record id, in the
// order the store returns them, the selection, and adding and deleting.
// Follows the store: any change of provider records (the detail form's edits,
// another writer) refreshes the rows that changed.
//
// A stored provider whose type this version does not know is listed too, at
// the end, as unreadable: it can be selected and deleted, but not edited.
//
// Deleting removes the provider's API key from the keychain, then the
// record. A key that can't be removed (no working keychain) does not keep
// the record: it is deleted all the same, and `errorText` says that the key
// stayed in the keychain. Adds and deletes run in the store's `SettingsWork`,
// so they finish when the window closes meanwhile; a row being deleted says
// so until its record is gone, and `errorText` is the work's last outcome,
// shown again by the pane of a window opened later.
class ProvidersViewModel : public RecordListModel {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString selectedProviderId READ selectedProviderId WRITE setSelectedProviderId NOTIFY selectionChanged)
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
        DisplayNameRole,
        TypeNameRole,
        IconSourceRole,
        IsCustomRole,
        IsActiveRole,
        SelectedRole,
        ReadableRole,
        DeletingRole,       // its delete waits on the keychain
        AccessibleNameRole, // what a screen reader says of the row
    };
    Q_ENUM(Role)

    explicit ProvidersViewModel(QObject* parent = nullptr);
    ~ProvidersViewModel() override;

    // The pane reads the store from the application state (and follows it).
    AppState* appState() const;
    void setAppState(AppState* state);
    // The store itself, for owners that have no application state.
    ModelStore* store() const;
    void setStore(ModelStore* store);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    // The readable providers, in list order (an unreadable row has no kind
    // and takes part in nothing, the add sheet's key prefill included).
    QList<ProviderConfig> providers() const;
    bool isReadable(const QUuid& id) const { return !m_unreadable.contains(id); }
    // Row of a record id; -1 when not listed.
    int rowOf(const QUuid& id) const;

    // The selection as the id's upper-case text; empty for none. Selecting
    // an id that is not listed selects nothing.
    QString selectedProviderId() const;
    void setSelectedProviderId(const QString& id);
    Q_INVOKABLE void select(const QString& id) { setSelectedProviderId(id); }
    // Selects a provider just stored, whose row the store's change may not
    // have brought yet.
    void selectStored(const QUuid& id);
    int selectedRow() const;
    bool hasSelection() const { return m_selected.has_value(); }
    // The selected provider; absent for none or an unreadable one.
    std::optional<ProviderConfig> selectedProvider() const;
    bool selectionReadable() const { return !m_selected || isReadable(*m_selected); }
    // What the detail area says of a selected unreadable provider; empty
    // otherwise.
    QString unreadableText() const;

    bool canDelete() const;
    // Whether a delete of a provider is under way.
    bool deleting() const;
    QString errorText() const;
    Q_INVOKABLE void clearError();

    // Where this pane's adds and deletes run; null without a store.
    SettingsWork* work() const { return m_work.work(); }

    // Deletes the selected provider (readable or not) and its key, with no
    // confirmation.
    // Finishes asynchronously; `deleteFinished` reports the outcome.
    Q_INVOKABLE void deleteSelected();

signals:
    void appStateChanged();
    void countChanged();
    void selectionChanged();
    void canDeleteChanged();
    void errorTextChanged();
    void deleteFinished(bool ok);

private:
    void reload();
    void setRows(const QList<ProviderConfig>& rows);
    void setError(const QString& text);
    void emitRowChanged(int row);

    StoreBinding m_binding;
    QList<ProviderConfig> m_rows;
    UnreadableRows m_unreadable;
    std::optional<QUuid> m_selected;
    SettingsPaneWork m_work{SettingsWork::Pane::models};
};
