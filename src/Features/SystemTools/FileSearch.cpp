/*
 * Finds files by name in two ways: a walk of the folder tree, and an argument list for a plocate
 * search. The walk reads one folder at a time through a helper that returns its sorted entries,
 * and keeps subfolders in a first-in, first-out queue, which makes shallow hits come first. A
 * separate function turns a block of paths, empty or not, into the text to show.
 */
#include "Features/SystemTools/FileSearch.h"

#include <QElapsedTimer>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

namespace FileSearch {

namespace {

struct Entry {
    QString name;
    bool isDirectory;
};

// The visible entries of one folder, sorted by name.
QList<Entry> entriesOf(const QString& folder)
{
    QList<Entry> entries;
    // A folder that can't be opened yields an empty list, so the walk goes on with the rest of the
    // queue.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return entries;
    const int fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        // Some file systems don't report a type; the lookup then must not follow links, or a
        // linked folder would be entered and could loop.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDirectory = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.append(Entry{QFile::decodeName(entry->d_name), isDirectory});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

} // namespace

QStringList walk(const QString& root, const QString& query, const WalkLimits& limits)
{
    QStringList hits;
    if (query.isEmpty())
        return hits;
    QElapsedTimer clock;
    clock.start();
    std::deque<QString> folders{root};
    while (!folders.empty() && hits.size() < limits.hits) {
        // Checked once per folder, so a folder already begun is finished even if time runs out.
        if (std::chrono::milliseconds(clock.elapsed()) > limits.budget)
            break;
        const QString folder = folders.front();
        folders.pop_front();
        // Avoids a doubled slash: root "/" gives "/etc", not "//etc".
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        for (const Entry& entry : entriesOf(folder)) {
            const QString path = prefix + entry.name;
            if (entry.name.contains(query, Qt::CaseInsensitive)) {
                hits.append(path);
                if (hits.size() >= limits.hits)
                    break;
            }
            // Queued whether or not its own name matched, since matches may lie deeper.
            if (entry.isDirectory)
                folders.push_back(path);
        }
    }
    return hits;
}

QStringList plocateArguments(const QString& query, const QString& database)
{
    // The "--" keeps a query such as "-x" from being read as an option.
    return {QStringLiteral("--database"), database, QStringLiteral("--ignore-case"), QStringLiteral("--basename"),
            QStringLiteral("--limit"), QString::number(hitLimit), QStringLiteral("--"), query};
}

QString resultText(const QString& query, const QString& paths)
{
    const QString trimmed = paths.trimmed();
    // The outer trim drops the trailing space left by an empty query.
    return trimmed.isEmpty() ? (QStringLiteral("No files found matching: ") + query).trimmed() : trimmed;
}

} // namespace FileSearch
