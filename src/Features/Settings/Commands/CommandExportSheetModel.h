#pragma once

#include "Core/Models/Command.h"
#include "Features/Commands/CommandSharing.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QUuid>
#include <QVariantList>

#include <functional>

// The export sheet's state: the commands offered (oldest first), the ticked
// ids, and the servers of the ticked commands whose definitions may hold a
// key, with the choice to leave them out (on at first).
//
// A preselected id that matches no listed command still counts as ticked.
class CommandExportSheetModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool canExport READ canExport NOTIFY selectionChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    // One map per warned server: name, reasons (text).
    Q_PROPERTY(QVariantList warnings READ warnings NOTIFY warningsChanged)
    Q_PROPERTY(bool leaveOutWarned READ leaveOutWarned WRITE setLeaveOutWarned NOTIFY leaveOutWarnedChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, SlashLabelRole, CheckedRole };

    // `warningsFor` works out the warnings for a set of ticked ids.
    using WarningsFor = std::function<QList<ServerExportWarning>(const QSet<QUuid>&)>;

    CommandExportSheetModel(QList<Command> commands, QSet<QUuid> initiallySelected, WarningsFor warningsFor,
                            QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool canExport() const { return !m_selected.isEmpty(); }
    int selectedCount() const { return int(m_selected.size()); }
    const QSet<QUuid>& selectedIds() const { return m_selected; }
    Q_INVOKABLE bool isChecked(const QString& id) const;
    Q_INVOKABLE void setChecked(const QString& id, bool checked);

    QVariantList warnings() const;
    const QList<ServerExportWarning>& serverWarnings() const { return m_warnings; }
    bool leaveOutWarned() const { return m_leaveOutWarned; }
    void setLeaveOutWarned(bool leaveOut);
    // The fingerprints to leave out of the bundle (none unless chosen).
    QSet<QString> leftOutFingerprints() const;

    // "/" and the name in lower case with every space a "-".
    static QString slashLabel(const QString& name);

signals:
    void selectionChanged();
    void warningsChanged();
    void leaveOutWarnedChanged();

private:
    void refreshWarnings();

    QList<Command> m_commands;
    QSet<QUuid> m_selected;
    WarningsFor m_warningsFor;
    QList<ServerExportWarning> m_warnings;
    bool m_leaveOutWarned = true;
};
