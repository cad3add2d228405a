/*
 * Keeps the full provider list, the chosen id and the search text, and derives the visible rows
 * and the button label from them. Each setter stores its value and calls refresh, which rebuilds
 * both. Signals for the chosen id and the search text follow the refresh, so their listeners
 * already see the new rows.
 */
#include "Features/Chat/ModelPickerModel.h"

#include "Features/Chat/ChatViewLogic.h"

ModelPickerModel::ModelPickerModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_label(ChatViewLogic::noModelLabel)
{
}

void ModelPickerModel::setProviders(const QList<ProviderConfig>& providers)
{
    m_providers = providers;
    refresh();
}

QString ModelPickerModel::selectedProviderId() const
{
    return m_selected ? RecordIdentity::uuidText(*m_selected) : QString();
}

void ModelPickerModel::setSelectedProviderId(const QString& id)
{
    const QUuid parsed(id);
    // QUuid turns empty or malformed text into the null id, so either clears the selection.
    setSelectedId(parsed.isNull() ? std::nullopt : std::optional<QUuid>(parsed));
}

void ModelPickerModel::setSelectedId(const std::optional<QUuid>& id)
{
    if (m_selected == id)
        return;
    m_selected = id;
    refresh();
    emit selectedProviderIdChanged();
}

void ModelPickerModel::setSearchText(const QString& text)
{
    if (m_search == text)
        return;
    m_search = text;
    refresh();
    emit searchTextChanged();
}

void ModelPickerModel::pick(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    // The row counts within the filtered list, so the id has to be taken before the search is
    // emptied: that rebuilds m_rows, and the same row may then be another provider.
    setSelectedId(m_rows.at(row).id);
    setSearchText(QString());
}

void ModelPickerModel::refresh()
{
    const int oldCount = int(m_rows.size());
    // A full reset also makes views read IsSelectedRole again after a selection change, when the
    // rows themselves stay the same.
    beginResetModel();
    m_rows = ChatViewLogic::filterProviders(m_providers, m_search);
    endResetModel();
    if (oldCount != m_rows.size())
        emit countChanged();
    // Taken from all providers, not the filtered rows, so typing a search never changes the
    // button.
    const QString label = ChatViewLogic::pickerLabel(m_providers, m_selected);
    if (label != m_label) {
        m_label = label;
        emit currentLabelChanged();
    }
}

int ModelPickerModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ModelPickerModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto& provider = m_rows.at(index.row());
    switch (role) {
    case ProviderIdRole: return RecordIdentity::uuidText(provider.id);
    case ModelRole: return provider.selectedModel;
    case IsSelectedRole: return m_selected && *m_selected == provider.id;
    }
    return {};
}

QHash<int, QByteArray> ModelPickerModel::roleNames() const
{
    return {{ProviderIdRole, "providerId"}, {ModelRole, "model"}, {IsSelectedRole, "isSelected"}};
}
