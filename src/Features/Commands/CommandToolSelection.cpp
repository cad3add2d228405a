/*
 * Converts between a command's stored tool list and the set of names that a picker edits. Both
 * directions take an absent value to mean that every tool is on, so a value can be read, changed
 * and written back. Switching one tool runs through both conversions; a separate lookup gives a
 * tool category its icon.
 */
#include "Features/Commands/CommandToolSelection.h"

#include <algorithm>

namespace CommandToolSelection {

namespace {

QString trimBlanks(QStringView part)
{
    qsizetype start = 0;
    qsizetype end = part.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(part[start]))
        ++start;
    while (end > start && blank(part[end - 1]))
        --end;
    return part.mid(start, end - start).toString();
}

} // namespace

QSet<QString> read(const std::optional<QString>& stored, const QStringList& allToolNames)
{
    if (!stored)
        return QSet<QString>(allToolNames.begin(), allToolNames.end());
    QSet<QString> out;
    // The set merges repeats, so " a, ,b,a" reads as the two names "a" and "b".
    for (QStringView part : QStringView(*stored).split(QLatin1Char(','))) {
        QString name = trimBlanks(part);
        if (!name.isEmpty())
            out.insert(std::move(name));
    }
    return out;
}

// An empty `allToolNames` is ruled out first because std::all_of is true for an empty range. With
// tools known, an empty selection becomes a present but empty string, which reads back as no tools
// rather than all.
std::optional<QString> write(const QSet<QString>& selection, const QStringList& allToolNames)
{
    // Absent only when no tool there is would be left out, so a name that no
    // current tool carries can never stand in for one that is switched off.
    const bool everyTool = !allToolNames.isEmpty()
        && std::all_of(allToolNames.begin(), allToolNames.end(),
                       [&](const QString& name) { return selection.contains(name); });
    if (everyTool)
        return std::nullopt;
    QStringList names(selection.begin(), selection.end());
    // A QSet has no dependable order, so sorting gives equal selections the same stored string.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return names.join(QLatin1Char(','));
}

std::optional<QString> toggle(const std::optional<QString>& stored, const QStringList& allToolNames,
                              const QString& name, bool on)
{
    // With tools a, b and c and nothing stored, switching b off gives "a,c"; switching it on again
    // gives absent.
    QSet<QString> selection = read(stored, allToolNames);
    if (on)
        selection.insert(name);
    else
        selection.remove(name);
    return write(selection, allToolNames);
}

QString iconForCategory(const QString& category)
{
    static const QHash<QString, QString> table{
        {QStringLiteral("Calendar"), QStringLiteral("calendar")},
        {QStringLiteral("Reminders"), QStringLiteral("checklist")},
        {QStringLiteral("Notes"), QStringLiteral("note.text")},
        {QStringLiteral("Finder"), QStringLiteral("folder")},
        {QStringLiteral("Shortcuts"), QStringLiteral("arrow.trianglehead.branch")},
        {QStringLiteral("System"), QStringLiteral("gearshape")},
        {QStringLiteral("Files"), QStringLiteral("doc.text")},
    };
    return table.value(category, QStringLiteral("wrench"));
}

} // namespace CommandToolSelection
