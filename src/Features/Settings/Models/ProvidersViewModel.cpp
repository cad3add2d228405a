/*
 * Presents the store's provider records as Qt list rows and keeps one selection by record id, not
 * by row. A change signal from the store leads to reload(), which fetches the records, appends the
 * unreadable ones and lets setRows() merge the result into m_rows with small row signals. Deletes
 * and the error text go through m_work, whose signals are passed on from here. Between reloads a
 * selected id has a row: selecting checks for it, and setRows() drops the selection when the row
 * goes.
 */
#include "Features/Settings/Models/ProvidersViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Settings/Models/ProviderKinds.h"

#include <QStringList>
#include <QUrl>

static const FeatureLogger providersLog(QStringLiteral("Settings"));

ProvidersViewModel::ProvidersViewModel(QObject* parent)
    : RecordListModel(parent)
    , m_binding(this, [this] {
        // The work is the store's: it changes only with the store.
        m_work.follow(store());
        // Must come after follow(): views read data() while rows are inserted, and data() asks
        // m_work which ids are being deleted.
        reload();
    })
{
    m_binding.follow(&ModelStore::providerConfigsChanged, [this] { reload(); });
    connect(&m_work, &SettingsPaneWork::noteChanged, this, &ProvidersViewModel::errorTextChanged);
    // A null id, sent when another work is followed, finds no row and so refreshes none, but
    // canDeleteChanged still goes out; that signal also notifies `deleting`.
    connect(&m_work, &SettingsPaneWork::deletingChanged, this, [this](const QUuid& id) {
        emitRowChanged(rowOf(id));
        emit canDeleteChanged();
    });
    connect(&m_work, &SettingsPaneWork::deleted, this, [this](const QUuid& id, bool ok) {
        // The row can be selected again while its delete is pending, so the selection is cleared
        // here too, whether or not the delete succeeded.
        if (m_selected == id)
            setSelectedProviderId(QString());
        emit deleteFinished(ok);
    });
}

ProvidersViewModel::~ProvidersViewModel() = default;

AppState* ProvidersViewModel::appState() const
{
    return m_binding.appState();
}

ModelStore* ProvidersViewModel::store() const
{
    return m_binding.store();
}

void ProvidersViewModel::setAppState(AppState* state)
{
    if (m_binding.setAppState(state))
        emit appStateChanged();
}

void ProvidersViewModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

int ProvidersViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProvidersViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const ProviderConfig& p = m_rows.at(index.row());
    const bool readable = isReadable(p.id);
    const bool deleting = m_work.isDeleting(p.id);
    // Answers are layered: the roles here come first, then the overrides for a row being deleted,
    // then those for an unreadable row, then the record's own fields. An unreadable row being
    // deleted thus says "Deleting…" but keeps the question-mark icon.
    switch (role) {
    case DeletingRole: return deleting;
    case AccessibleNameRole: {
        // Calls data() again so that the spoken type and state match the overrides below: an
        // active provider "Work" reads "Work, Deleting…" during its delete, without "active".
        QStringList words{p.displayName, data(index, TypeNameRole).toString()};
        if (data(index, IsActiveRole).toBool())
            words << QStringLiteral("active");
        return words.join(QStringLiteral(", "));
    }
    default: break;
    }
    if (deleting) {
        switch (role) {
        case TypeNameRole: return QStringLiteral("Deleting…");
        case IsActiveRole: return false;
        default: break;
        }
    }
    // providerType means nothing in these rows, because reload() fills only id and displayName.
    // The roles derived from it must therefore be answered before the last switch.
    if (!readable) {
        switch (role) {
        case TypeNameRole: return m_unreadable.typeLabel(p.id);
        case IconSourceRole: return QUrl(QStringLiteral("qrc:/Resources/icons/questionmark.circle.svg"));
        case IsCustomRole: return true; // a symbol, not a logo
        case IsActiveRole: return false;
        default: break;
        }
    }
    switch (role) {
    case IdRole: return RecordIdentity::uuidText(p.id);
    case ReadableRole: return readable;
    case Qt::DisplayRole:
    case DisplayNameRole: return p.displayName;
    case TypeNameRole: return rawValue(p.providerType);
    case IconSourceRole: return ProviderKinds::iconSource(p.providerType);
    case IsCustomRole: return p.providerType == ProviderType::custom;
    case IsActiveRole: return p.isActive;
    case SelectedRole: return m_selected == p.id;
    }
    return {};
}

QHash<int, QByteArray> ProvidersViewModel::roleNames() const
{
    return {
        {IdRole, "providerId"},       {DisplayNameRole, "displayName"}, {TypeNameRole, "typeName"},
        {IconSourceRole, "iconSource"}, {IsCustomRole, "isCustom"},       {IsActiveRole, "isActive"},
        {SelectedRole, "selected"},   {ReadableRole, "readable"},       {DeletingRole, "deleting"},
        {AccessibleNameRole, "accessibleName"},
    };
}

QList<ProviderConfig> ProvidersViewModel::providers() const
{
    return m_unreadable.readable(m_rows);
}

int ProvidersViewModel::rowOf(const QUuid& id) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).id == id)
            return i;
    }
    return -1;
}

QString ProvidersViewModel::selectedProviderId() const
{
    return m_selected ? RecordIdentity::uuidText(*m_selected) : QString();
}

void ProvidersViewModel::setSelectedProviderId(const QString& text)
{
    // Text that isn't a UUID parses to a null id; like an unlisted id, it leaves `next` empty and
    // clears the selection.
    std::optional<QUuid> next;
    const QUuid id(text);
    if (!id.isNull() && rowOf(id) >= 0)
        next = id;
    if (next == m_selected)
        return;
    // The old row is looked up before m_selected is overwritten, and the signals follow the
    // assignment, so a view re-reading SelectedRole sees the new state in both rows.
    const int oldRow = m_selected ? rowOf(*m_selected) : -1;
    m_selected = next;
    emitRowChanged(oldRow);
    emitRowChanged(next ? rowOf(*next) : -1);
    emit selectionChanged();
    emit canDeleteChanged();
}

void ProvidersViewModel::selectStored(const QUuid& id)
{
    if (rowOf(id) < 0)
        reload();
    setSelectedProviderId(RecordIdentity::uuidText(id));
}

int ProvidersViewModel::selectedRow() const
{
    return m_selected ? rowOf(*m_selected) : -1;
}

std::optional<ProviderConfig> ProvidersViewModel::selectedProvider() const
{
    const int row = selectedRow();
    if (row < 0 || !isReadable(*m_selected))
        return std::nullopt;
    return m_rows.at(row);
}

QString ProvidersViewModel::unreadableText() const
{
    if (!m_selected || isReadable(*m_selected))
        return {};
    return m_unreadable.detailText(QStringLiteral("provider"), *m_selected);
}

void ProvidersViewModel::clearError()
{
    setError(QString());
}

void ProvidersViewModel::setError(const QString& text)
{
    m_work.setNote(text);
}

bool ProvidersViewModel::canDelete() const
{
    return m_selected && !m_work.isDeleting(*m_selected);
}

bool ProvidersViewModel::deleting() const
{
    return m_work.isDeleting();
}

QString ProvidersViewModel::errorText() const
{
    return m_work.note();
}

void ProvidersViewModel::emitRowChanged(int row)
{
    // -1 from rowOf() means no row and is ignored.
    if (row >= 0 && row < m_rows.size())
        emit dataChanged(index(row), index(row));
}

void ProvidersViewModel::reload()
{
    if (!store()) {
        setRows({});
        return;
    }
    StoreError error;
    QList<ProviderConfig> rows = store()->fetchProviderConfigs(&error);
    if (rows.isEmpty() && !error.description().isEmpty()) {
        // Keep what is shown; the next change tries again.
        providersLog.warning([&] { return QStringLiteral("Provider list fetch failed: %1").arg(error.description()); });
        return;
    }
    // May empty m_rows in a reset, when a record turned readable or unreadable under the same id;
    // setRows() then inserts everything anew. The selection survives that, since it is checked
    // only after the rows are back.
    const bool reset = takeUnreadable(m_rows, rows, m_unreadable, store()->fetchUnreadableProviderConfigs(),
                                      [](const UnreadableRecord& record) {
                                          ProviderConfig row;
                                          row.id = record.id;
                                          row.displayName = record.name;
                                          return row;
                                      });
    setRows(rows);
    // The selected id is the same but its readability may not be, and `selectionReadable` and
    // `unreadableText` depend on this signal.
    if (reset)
        emit selectionChanged();
}

// Brings the rows to `next` with row-level removals, inserts and changes, so
// the list keeps its delegates and scroll position. The store lists records
// in the order they were stored, so rows never change places; if they ever
// do, the model is reset.
void ProvidersViewModel::setRows(const QList<ProviderConfig>& next)
{
    const int oldCount = int(m_rows.size());
    syncRows(m_rows, next);
    if (m_selected && rowOf(*m_selected) < 0) {
        m_selected.reset();
        emit selectionChanged();
        emit canDeleteChanged();
    } else if (m_selected && oldCount != m_rows.size()) {
        // The selected row may have a new position.
        emit selectionChanged();
    }
    if (oldCount != m_rows.size())
        emit countChanged();
}

void ProvidersViewModel::deleteSelected()
{
    if (!canDelete())
        return;
    // Copied first, because clearing the selection below empties m_selected. canDelete() has made
    // sure that there is one.
    const QUuid id = *m_selected;
    const QString name = m_rows.at(selectedRow()).displayName;
    // The placeholder shows at once; the deletion goes on behind it.
    setSelectedProviderId(QString());
    // Without a work no asynchronous end will come, so the failure is reported here; m_work then
    // keeps the note itself.
    if (!m_work.work()) {
        setError(QStringLiteral("The data store is unavailable."));
        emit deleteFinished(false);
        return;
    }
    m_work.work()->deleteProvider(id, name);
}
