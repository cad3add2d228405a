/*
 * Keeps the ticked ids of a list of commands and derives the server warnings from them through the
 * callback it is given. A tick enters by setChecked, which edits the id set, updates the matching
 * rows, signals the selection and then has the warnings worked out again; those signal on their
 * own, and only when their content differs. leftOutFingerprints combines the current warnings with
 * the leave-out choice at the moment of the call, so a caller has to read it before the sheet is
 * discarded.
 */
#include "Features/Settings/Commands/CommandExportSheetModel.h"

#include <QVariantMap>

CommandExportSheetModel::CommandExportSheetModel(QList<Command> commands, QSet<QUuid> initiallySelected,
                                                 WarningsFor warningsFor, QObject* parent)
    : QAbstractListModel(parent)
    , m_commands(std::move(commands))
    , m_selected(std::move(initiallySelected))
    , m_warningsFor(std::move(warningsFor))
{
    refreshWarnings();
}

int CommandExportSheetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_commands.size());
}

QVariant CommandExportSheetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_commands.size())
        return {};
    const Command& c = m_commands.at(index.row());
    switch (role) {
    case IdRole: return RecordIdentity::uuidText(c.id);
    case Qt::DisplayRole:
    case NameRole: return c.name;
    case SlashLabelRole: return slashLabel(c.name);
    case CheckedRole: return m_selected.contains(c.id);
    }
    return {};
}

QHash<int, QByteArray> CommandExportSheetModel::roleNames() const
{
    return {{IdRole, "commandId"}, {NameRole, "name"}, {SlashLabelRole, "slashLabel"}, {CheckedRole, "ticked"}};
}

QString CommandExportSheetModel::slashLabel(const QString& name)
{
    return QLatin1Char('/') + name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

bool CommandExportSheetModel::isChecked(const QString& id) const
{
    return m_selected.contains(QUuid::fromString(id));
}

void CommandExportSheetModel::setChecked(const QString& text, bool checked)
{
    const QUuid id = QUuid::fromString(text);
    // Text that isn't a UUID parses to the null id and is ignored. Setting a state the id already
    // has also stops here, so a repeated tick costs neither signals nor a new round of warnings.
    if (id.isNull() || m_selected.contains(id) == checked)
        return;
    if (checked)
        m_selected.insert(id);
    else
        m_selected.remove(id);
    // An id without a row still reaches the signals below, because it counts in selectedCount and
    // canExport.
    for (int i = 0; i < m_commands.size(); ++i) {
        if (m_commands.at(i).id == id)
            emit dataChanged(index(i), index(i), {CheckedRole});
    }
    emit selectionChanged();
    refreshWarnings();
}

void CommandExportSheetModel::refreshWarnings()
{
    QList<ServerExportWarning> next = m_warningsFor ? m_warningsFor(m_selected) : QList<ServerExportWarning>();
    bool same = next.size() == m_warnings.size();
    // Warnings are compared position by position, so the same ones in another order count as a
    // change. Testing `same` first keeps the index within m_warnings when the sizes differ.
    for (qsizetype i = 0; same && i < next.size(); ++i)
        same = next[i].fingerprint == m_warnings[i].fingerprint && next[i].reasons == m_warnings[i].reasons;
    if (same)
        return;
    m_warnings = std::move(next);
    emit warningsChanged();
}

QVariantList CommandExportSheetModel::warnings() const
{
    QVariantList list;
    for (const ServerExportWarning& w : m_warnings) {
        list.append(QVariantMap{{QStringLiteral("name"), w.name},
                                {QStringLiteral("reasons"), w.reasons.join(QStringLiteral("; "))}});
    }
    return list;
}

void CommandExportSheetModel::setLeaveOutWarned(bool leaveOut)
{
    if (m_leaveOutWarned == leaveOut)
        return;
    m_leaveOutWarned = leaveOut;
    emit leaveOutWarnedChanged();
}

QSet<QString> CommandExportSheetModel::leftOutFingerprints() const
{
    QSet<QString> out;
    if (!m_leaveOutWarned)
        return out;
    for (const ServerExportWarning& w : m_warnings)
        out.insert(w.fingerprint);
    return out;
}
