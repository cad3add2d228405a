#pragma once

#include "Core/Models/ProviderConfig.h"

#include <QAbstractListModel>

// The model picker: its button label and the popover's filtered rows. The
// chosen id is the chat window's (`selectedProviderId`, bound by the view);
// `searchText` lives as long as the picker.
class ModelPickerModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString selectedProviderId READ selectedProviderId WRITE setSelectedProviderId NOTIFY selectedProviderIdChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY currentLabelChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { ProviderIdRole = Qt::UserRole + 1, ModelRole, IsSelectedRole };
    Q_ENUM(Role)

    explicit ModelPickerModel(QObject* parent = nullptr);

    void setProviders(const QList<ProviderConfig>& providers);
    const QList<ProviderConfig>& providers() const { return m_providers; }

    QString selectedProviderId() const;
    std::optional<QUuid> selectedId() const { return m_selected; }
    void setSelectedProviderId(const QString& id);
    void setSelectedId(const std::optional<QUuid>& id);
    QString searchText() const { return m_search; }
    void setSearchText(const QString& text);
    QString currentLabel() const { return m_label; }
    int count() const { return int(m_rows.size()); }
    const QList<ProviderConfig>& rows() const { return m_rows; }

    // A row was picked: choose its provider and empty the search.
    Q_INVOKABLE void pick(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void selectedProviderIdChanged();
    void searchTextChanged();
    void currentLabelChanged();
    void countChanged();

private:
    void refresh();

    QList<ProviderConfig> m_providers;
    QList<ProviderConfig> m_rows;
    std::optional<QUuid> m_selected;
    QString m_search;
    QString m_label;
};
