/*
 * Turns the symbol catalogue into nested variant lists for QML. The search text is the only state:
 * the groups and the no-match flag are computed from it on each read, and its change signal tells
 * bindings to read both again.
 */
#include "Features/Settings/Commands/IconPickerModel.h"

#include "Features/Commands/IconCatalogue.h"

namespace {

QVariantList symbolList(const QStringList& names)
{
    QVariantList out;
    for (const QString& name : names)
        out.append(QVariantMap{{QStringLiteral("name"), name},
                               {QStringLiteral("source"), IconCatalogue::symbolSource(name)}});
    return out;
}

} // namespace

IconPickerModel::IconPickerModel(QObject* parent)
    : QObject(parent)
{
}

void IconPickerModel::setSearchText(const QString& text)
{
    // Setting the same text again emits nothing, which spares bindings from rebuilding the lists.
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit searchTextChanged();
}

QVariantList IconPickerModel::groups() const
{
    QVariantList out;
    if (m_searchText.isEmpty()) {
        for (const auto& category : IconCatalogue::iconCategories())
            out.append(QVariantMap{{QStringLiteral("category"), category.category},
                                   {QStringLiteral("symbols"), symbolList(category.symbols)}});
        return out;
    }
    const QStringList found = IconCatalogue::filteredSymbols(m_searchText);
    if (!found.isEmpty())
        out.append(QVariantMap{{QStringLiteral("category"), QString()}, {QStringLiteral("symbols"), symbolList(found)}});
    return out;
}

bool IconPickerModel::noMatches() const
{
    // Runs the same filter as groups(), so the two agree while searching. An empty search is ruled
    // out first, because groups() then lists the categories unfiltered.
    return !m_searchText.isEmpty() && IconCatalogue::filteredSymbols(m_searchText).isEmpty();
}

QString IconPickerModel::symbolSource(const QString& name)
{
    return IconCatalogue::symbolSource(name);
}
