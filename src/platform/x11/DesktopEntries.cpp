/*
 * Finds the desktop file behind a window or an id. DesktopEntryIndex reads the .desktop files
 * below its folders into one list, with a map from id to list position, and each lookup first
 * checks whether a folder has changed and rebuilds everything if so. The DesktopEntries functions
 * do the work without state: parse() reads one file's text, idForPath() derives its id, and
 * currentLocaleNames() says which translations to prefer. The order of the folders matters,
 * because the first one to claim an id keeps it.
 */
#include "platform/x11/DesktopEntries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

namespace DesktopEntries {

namespace {

// The value escapes of the desktop-entry format: \s \n \t \r \\.
QString unescape(const QString& value)
{
    if (!value.contains(QLatin1Char('\\')))
        return value;
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Steps over the escaped character too, so an escaped backslash followed by "s" gives a
        // backslash and an "s", not a space.
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        // Unknown escapes keep both characters, so nothing of the value is lost.
        default: out += QLatin1Char('\\'); out += next; break;
        }
    }
    return out;
}

} // namespace

// Returns nothing for entries that aren't applications, are hidden, or have no name. The id and
// file path are left for the caller, since the text alone doesn't tell them.
std::optional<DesktopEntry> parse(const QByteArray& text, const QStringList& localeNames)
{
    bool inMainGroup = false;
    QHash<QString, QString> values;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& rawLine : lines) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Only the first group carries the entry; actions follow it.
            if (inMainGroup)
                break;
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        // Splits at the first "=", so a value may contain more of them. A line without one, or
        // with nothing before it, is ignored.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first of several equal keys counts.
        if (!values.contains(key))
            values.insert(key, unescape(line.mid(eq + 1).trimmed()));
    }
    if (values.value(QStringLiteral("Type")) != QLatin1String("Application"))
        return std::nullopt;
    if (values.value(QStringLiteral("Hidden")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return std::nullopt;

    QString name;
    // The names come most specific first: for "de_DE" and "de", Name[de_DE] is tried, then
    // Name[de], then the plain Name. An empty translation counts as missing.
    for (const QString& locale : localeNames) {
        name = values.value(QStringLiteral("Name[%1]").arg(locale));
        if (!name.isEmpty())
            break;
    }
    if (name.isEmpty())
        name = values.value(QStringLiteral("Name"));
    if (name.isEmpty())
        return std::nullopt;

    DesktopEntry entry;
    entry.name = name;
    entry.startupWMClass = values.value(QStringLiteral("StartupWMClass"));
    // The list usually ends in a semicolon; skipping empty parts makes "System;TerminalEmulator;"
    // two categories instead of three.
    entry.categories = values.value(QStringLiteral("Categories")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return entry;
}

// The id is the path below the applications folder with slashes turned into dashes:
// "kde/foo.desktop" becomes "kde-foo". The 8 characters cut off are the length of ".desktop".
QString idForPath(const QString& applicationsDir, const QString& filePath)
{
    QString relative = QDir(applicationsDir).relativeFilePath(filePath);
    if (relative.endsWith(QLatin1String(".desktop")))
        relative.chop(8);
    relative.replace(QLatin1Char('/'), QLatin1Char('-'));
    return relative;
}

QStringList currentLocaleNames()
{
    // "de_DE@euro" -> de_DE@euro, de_DE, de@euro, de (the lookup order of
    // the desktop-entry format, without the encoding part).
    const QString full = QLocale().name(); // "de_DE"
    QStringList names;
    names << full;
    const qsizetype underscore = full.indexOf(QLatin1Char('_'));
    // A name without an underscore, such as "C", is returned alone.
    if (underscore > 0)
        names << full.left(underscore);
    return names;
}

} // namespace DesktopEntries

DesktopEntryIndex& DesktopEntryIndex::shared()
{
    // Built on first use from the platform's application folders, in their order of priority,
    // which rebuild() relies on. The files are not read until the first lookup.
    static DesktopEntryIndex index(
        QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation));
    return index;
}

DesktopEntryIndex::DesktopEntryIndex(QStringList applicationsDirs)
    : m_dirs(std::move(applicationsDirs))
{
}

std::optional<DesktopEntry> DesktopEntryIndex::byId(const QString& id)
{
    refreshIfChanged();
    auto it = m_byId.constFind(id);
    if (it == m_byId.constEnd())
        return std::nullopt;
    // Returns a copy, so the result stays valid when a later lookup rebuilds the list.
    return m_entries.at(*it);
}

std::optional<DesktopEntry> DesktopEntryIndex::forWMClass(const QString& instance, const QString& windowClass)
{
    refreshIfChanged();
    if (instance.isEmpty() && windowClass.isEmpty())
        return std::nullopt;
    // The class is tried before the instance within each rule below, and an instance equal to the
    // class is left out to avoid a second identical search.
    const QStringList keys = [&] {
        QStringList list;
        if (!windowClass.isEmpty())
            list << windowClass;
        if (!instance.isEmpty() && instance != windowClass)
            list << instance;
        return list;
    }();

    // The rules run from strictest to loosest, and each is tried with both keys before the next.
    // An exact StartupWMClass match on the instance therefore beats a mere id match on the class.
    for (const QString& key : keys)
        for (const DesktopEntry& entry : m_entries)
            if (!entry.startupWMClass.isEmpty() && entry.startupWMClass == key)
                return entry;
    for (const QString& key : keys)
        if (auto it = m_byId.constFind(key); it != m_byId.constEnd())
            return m_entries.at(*it);
    for (const QString& key : keys)
        for (const DesktopEntry& entry : m_entries)
            if (entry.id.compare(key, Qt::CaseInsensitive) == 0)
                return entry;
    // Last resort for ids in reverse-domain form: "org.example.Viewer" is found by the key
    // "viewer". Ids without a dot were already compared whole above.
    for (const QString& key : keys)
        for (const DesktopEntry& entry : m_entries) {
            const QString last = entry.id.section(QLatin1Char('.'), -1);
            if (entry.id.contains(QLatin1Char('.')) && last.compare(key, Qt::CaseInsensitive) == 0)
                return entry;
        }
    return std::nullopt;
}

// Compares folder times only. Adding, removing or renaming a file changes its folder's time, while
// rewriting a file in place does not and goes unnoticed until some folder changes.
void DesktopEntryIndex::refreshIfChanged()
{
    if (!m_built) {
        rebuild();
        return;
    }
    for (auto it = m_seenDirs.constBegin(); it != m_seenDirs.constEnd(); ++it) {
        const QFileInfo info(it.key());
        // A missing folder has an invalid time, equal to the one noted at the last build, so it
        // causes no rebuild until it appears.
        const QDateTime now = info.exists() ? info.lastModified() : QDateTime();
        if (now != it.value()) {
            rebuild();
            // Must leave the loop at once: rebuild() clears and refills the map being iterated.
            return;
        }
    }
}

void DesktopEntryIndex::rebuild()
{
    m_built = true;
    m_entries.clear();
    m_byId.clear();
    m_seenDirs.clear();
    const QStringList locales = DesktopEntries::currentLocaleNames();
    for (const QString& dir : m_dirs) {
        const QFileInfo dirInfo(dir);
        // Noted before the check that it exists, so that a folder created later is seen as a
        // change.
        m_seenDirs.insert(dir, dirInfo.exists() ? dirInfo.lastModified() : QDateTime());
        if (!dirInfo.isDir())
            continue;
        QDirIterator subdirs(dir, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (subdirs.hasNext()) {
            const QString sub = subdirs.next();
            // Subfolders are watched one by one, because a file added in one does not change the
            // time of the folder above.
            m_seenDirs.insert(sub, QFileInfo(sub).lastModified());
        }
        // Matched by hand: a name filter would run the regular expression
        // engine (compiled on first use) while the command bar opens.
        QDirIterator files(dir, QDir::Files, QDirIterator::Subdirectories);
        QStringList paths;
        while (files.hasNext()) {
            const QString path = files.next();
            if (path.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive))
                paths << path;
        }
        // The iterator promises no order. Sorting makes the winner predictable when two files
        // share an id, as "a-b.desktop" and "a/b.desktop" do.
        paths.sort();
        for (const QString& path : paths) {
            const QString id = DesktopEntries::idForPath(dir, path);
            if (m_byId.contains(id))
                continue; // an earlier folder wins, even over a hidden entry
            QFile file(path);
            // An unreadable file leaves its id unclaimed, so a later folder can still provide it.
            if (!file.open(QIODevice::ReadOnly))
                continue;
            // As much as the file holds, up to 1 MiB: a buffer of the whole
            // cap for each file of a few hundred bytes was most of the
            // index's cost.
            constexpr qint64 cap = 1 << 20;
            const qint64 size = file.size();
            // A reported size of 0 or less is not relied on; the read then simply allows up to the
            // cap.
            auto entry = DesktopEntries::parse(file.read(size > 0 ? qMin(size, cap) : cap), locales);
            if (!entry) {
                // The marker keeps the id claimed while later folders are read. It is not a list
                // position and must be gone before any lookup uses the map.
                m_byId.insert(id, -1);
                continue;
            }
            entry->id = id;
            entry->filePath = path;
            // The size before the append is the position the entry is about to get, so these two
            // lines must stay in this order.
            m_byId.insert(id, int(m_entries.size()));
            m_entries.append(*entry);
        }
    }
    // Ids hidden by an earlier folder map to -1; drop them from lookups.
    for (auto it = m_byId.begin(); it != m_byId.end();) {
        // erase() returns the next valid iterator, so the loop advances by itself only when
        // nothing was removed.
        if (*it < 0)
            it = m_byId.erase(it);
        else
            ++it;
    }
}
