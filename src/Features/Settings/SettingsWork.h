#pragma once

#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

class MCPManager;
class ModelStore;

// The adds and deletes the Models and MCP panes start, which must finish
// (record and keychain) whatever happens to the window meanwhile: a keychain
// that is slow or waits on its unlock prompt may answer long after the
// window closed. One per store, a child of it, so it lives as long as the
// records it writes; the panes of every window over that store show what it
// is doing and the outcome it last had to tell (`note`), also when it ended
// while no window was open.
class SettingsWork : public QObject {
    Q_OBJECT

public:
    enum class Pane { models, mcp };

    // The one for `store`, made on first use; null for no store.
    static SettingsWork* of(ModelStore* store);

    ModelStore* store() const;

    // What the pane has to say of the last add or delete (a failure, or
    // what stayed in the keychain); empty for nothing.
    QString note(Pane pane) const;
    void setNote(Pane pane, const QString& text);
    // Adds a line to the note: what several adds and deletes that ended
    // together have to say is all told.
    void addToNote(Pane pane, const QString& text);

    // Whether a delete of this record is under way (its row shows so).
    bool isDeleting(const QUuid& id) const { return m_deleting.contains(id); }
    bool isDeleting(Pane pane) const;

    // Writes the new provider's key, then stores the record (an active one
    // in the same transaction that switches every other provider off). A key
    // that does not reach the keychain does not stop the provider; a record
    // the store refuses takes its key back out. Ends with `providerAdded` or
    // `providerAddFailed`.
    void addProvider(const ProviderConfig& record, const QString& key);
    // The add sheet was cancelled while its add waited on the keychain:
    // nothing is stored, and a key written meanwhile is removed again.
    void cancelAdd(const QUuid& id);

    // Removes the provider's key, then its record; the record goes even when
    // the key could not (the note says the key stayed). Ends with
    // `providerDeleted`.
    void deleteProvider(const QUuid& id, const QString& name);

    // Disconnects the server, removes its keychain items, then its record;
    // the record goes even when an item could not (the note names the items
    // that stayed). Ends with `mcpServerDeleted`.
    void deleteMCPServer(MCPManager* manager, const QUuid& id, const QString& name);

signals:
    void noteChanged(SettingsWork::Pane pane);
    void deletingChanged(const QUuid& id);
    void providerAdded(const QUuid& id);
    void providerAddFailed(const QUuid& id, const QString& reason);
    void providerDeleted(const QUuid& id, bool ok);
    void mcpServerDeleted(const QUuid& id, bool ok);

private:
    explicit SettingsWork(ModelStore* store);

    void finishAdd(const ProviderConfig& record, const QString& key, const std::optional<KeychainError>& keyError);
    void setDeleting(const QUuid& id, Pane pane, bool deleting);

    QPointer<ModelStore> m_store;
    QMap<Pane, QString> m_notes;
    QMap<QUuid, Pane> m_deleting;
    QSet<QUuid> m_adding;
    QSet<QUuid> m_cancelled;
};
