#include "Features/Settings/Models/ProvidersViewModel.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Settings/Models/ProviderKinds.h"

#include <QCoro/QCoroTask>
#include <QUrl>

static const FeatureLogger providersLog(QStringLiteral("Settings"));

ProvidersViewModel::ProvidersViewModel(QObject* parent)
    : RecordListModel(parent)
    , m_binding(this, [this] { reload(); })
{
    m_binding.follow(&ModelStore::providerConfigsChanged, [this] { reload(); });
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
        {SelectedRole, "selected"},   {ReadableRole, "readable"},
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
    std::optional<QUuid> next;
    const QUuid id(text);
    if (!id.isNull() && rowOf(id) >= 0)
        next = id;
    if (next == m_selected)
        return;
    const int oldRow = m_selected ? rowOf(*m_selected) : -1;
    m_selected = next;
    emitRowChanged(oldRow);
    emitRowChanged(next ? rowOf(*next) : -1);
    emit selectionChanged();
    emit canDeleteChanged();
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
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void ProvidersViewModel::setDeleting(bool deleting)
{
    if (m_deleting == deleting)
        return;
    m_deleting = deleting;
    emit canDeleteChanged();
}

void ProvidersViewModel::emitRowChanged(int row)
{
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
    const bool reset = takeUnreadable(m_rows, rows, m_unreadable, store()->fetchUnreadableProviderConfigs(),
                                      [](const UnreadableRecord& record) {
                                          ProviderConfig row;
                                          row.id = record.id;
                                          row.displayName = record.name;
                                          return row;
                                      });
    setRows(rows);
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

bool ProvidersViewModel::addProvider(const ProviderConfig& record)
{
    if (!store()) {
        setError(QStringLiteral("The data store is unavailable."));
        return false;
    }
    StoreError error;
    const bool ok = store()->transaction(
        [&] {
            if (record.isActive) {
                StoreError fetchError;
                const QList<ProviderConfig> all = store()->fetchProviderConfigs(&fetchError);
                if (!fetchError.description().isEmpty())
                    return false;
                for (ProviderConfig other : all) {
                    if (other.id == record.id || !other.isActive)
                        continue;
                    other.isActive = false;
                    if (!store()->save(other))
                        return false;
                }
            }
            return store()->save(record);
        },
        &error);
    if (!ok) {
        providersLog.error([&] { return QStringLiteral("Adding a provider failed: %1").arg(error.description()); });
        setError(error.description());
        return false;
    }
    providersLog.info([&] {
        return QStringLiteral("Provider added id=%1 type=%2")
            .arg(RecordIdentity::uuidText(record.id), rawValue(record.providerType));
    });
    setError(QString());
    // The store's change signal has refreshed the rows by now.
    if (rowOf(record.id) < 0)
        reload();
    setSelectedProviderId(RecordIdentity::uuidText(record.id));
    return true;
}

void ProvidersViewModel::deleteSelected()
{
    if (selectedRow() < 0 || m_deleting)
        return;
    setDeleting(true);
    setError(QString());
    const QUuid id = *m_selected;
    const QString name = m_rows.at(selectedRow()).displayName;
    // The placeholder shows at once; the deletion goes on behind it.
    setSelectedProviderId(QString());
    QCoro::connect(KeychainManager::remove(RecordIdentity::uuidText(id)), this,
                   [this, id, name](const std::optional<KeychainError>& error) { finishDelete(id, name, error); });
}

void ProvidersViewModel::finishDelete(const QUuid& id, const QString& name, const std::optional<KeychainError>& keyError)
{
    setDeleting(false);
    if (m_selected == id)
        setSelectedProviderId(QString());
    if (!store()) {
        setError(QStringLiteral("The data store is unavailable."));
        emit deleteFinished(false);
        return;
    }
    // The record goes even when its key could not: a keychain that does not
    // work must not keep a provider the user deleted.
    StoreError error;
    if (!store()->deleteProviderConfig(id, &error)) {
        providersLog.error([&] { return QStringLiteral("Deleting a provider failed: %1").arg(error.description()); });
        setError(error.description());
        emit deleteFinished(false);
        return;
    }
    providersLog.info([&] { return QStringLiteral("Provider deleted id=%1").arg(RecordIdentity::uuidText(id)); });
    if (keyError) {
        setError(QStringLiteral("\u201C%1\u201D was deleted, but its API key could not be removed from the keychain "
                                "(%2).")
                     .arg(name, keyError->description()));
    }
    emit deleteFinished(true);
}

void ProvidersViewModel::reportKeyNotSaved(const ProviderConfig& record, const KeychainError& error)
{
    setError(QStringLiteral("\u201C%1\u201D was added, but its API key did not reach the keychain (%2). "
                            "Save the key again in its form once the keychain works.")
                 .arg(record.displayName, error.description()));
}
