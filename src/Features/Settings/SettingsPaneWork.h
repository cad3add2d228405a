#pragma once

#include "Features/Settings/SettingsWork.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

class ModelStore;

// What one list pane (Models or MCP) shows of its store's `SettingsWork`:
// the pane's note, the deletes under way and the end of a delete of one of
// its records. Without a store the note is the pane's own, so a pane with
// nothing to work on can still say why.
class SettingsPaneWork : public QObject {
    Q_OBJECT

public:
    explicit SettingsPaneWork(SettingsWork::Pane pane, QObject* parent = nullptr);

    // Follows the work of `store` (none for null). Moving to another work
    // tells everything anew: `noteChanged`, then `deletingChanged` with a
    // null id.
    void follow(ModelStore* store);
    SettingsWork* work() const { return m_work.data(); }

    QString note() const;
    void setNote(const QString& text);

    bool isDeleting(const QUuid& id) const { return m_work && m_work->isDeleting(id); }
    // Whether a delete of any of this pane's records is under way.
    bool isDeleting() const { return m_work && m_work->isDeleting(m_pane); }

signals:
    void noteChanged();
    // A delete of `id` started or ended; a null id when the work followed
    // changed.
    void deletingChanged(const QUuid& id);
    // A delete of one of this pane's records ended.
    void deleted(const QUuid& id, bool ok);

private:
    const SettingsWork::Pane m_pane;
    QPointer<SettingsWork> m_work;
    QString m_ownNote; // without a store
};
