#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

// The icon picker's popover: the symbol catalogue under its twelve
// headings, or the symbols whose name contains the search text. The text
// lives as long as the picker, so it is still there when the popover opens
// again.
class IconPickerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // Each {category, symbols: [{name, source}]}; one group with an empty
    // heading while searching; no group for a search without matches.
    Q_PROPERTY(QVariantList groups READ groups NOTIFY searchTextChanged)
    Q_PROPERTY(bool noMatches READ noMatches NOTIFY searchTextChanged)

public:
    explicit IconPickerModel(QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QVariantList groups() const;
    bool noMatches() const;

    // The resource URL of a symbol's picture; empty when Kelm has none.
    Q_INVOKABLE static QString symbolSource(const QString& name);

signals:
    void searchTextChanged();

private:
    QString m_searchText;
};
