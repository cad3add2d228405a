#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The symbols a command's icon is chosen from: twelve headed groups of
// sixteen names, each name once. Every name has an SVG in
// Resources/icons/symbols/ (scripts/symbol-icons.sh writes them).
namespace IconCatalogue {

struct Category {
    QString category;
    QStringList symbols;
};

const QList<Category>& iconCategories();
// Every symbol, category after category, in catalogue order.
QStringList allSymbols();
// The symbols whose name contains `searchText` (as typed, not trimmed),
// ignoring case; empty for an empty search.
QStringList filteredSymbols(const QString& searchText);
// The resource URL of a symbol's SVG ("qrc:/Resources/icons/symbols/…",
// else Kelm's other icons), or empty when Kelm ships none under that name.
// Needs Kelm's resources in the program (the views, or kelm_qml).
QString symbolSource(const QString& name);

} // namespace IconCatalogue
