/*
 * Sorts the executable files of one folder into those that may run and those refused with a
 * reason. scan() does all the work, and names(), refused(), executableFor() and refusalFor() each
 * take their part of its result. Nothing is kept between calls, so a file added, removed or given
 * other permissions shows at the next call.
 */
#include "Features/SystemTools/ShortcutsFolder.h"

#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool caseFolded(const QString& a, const QString& b)
{
    // Names that differ only in case compare as equal here, so the exact comparison settles them
    // and the order stays the same from scan to scan.
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

// The user's own files and the system's (a link to a program under /usr)
// can be trusted.
bool trustedOwner(uid_t owner)
{
    return owner == ::getuid() || owner == 0;
}

// Why the file at `path` must not run as the user, or nothing. Both the
// link itself and the file it leads to are looked at.
std::optional<QString> unsafeBecause(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat link {};
    struct stat target {};
    // lstat describes the link itself and stat what it leads to; a link whose target is gone fails
    // the second call and is refused.
    if (::lstat(name.constData(), &link) != 0 || ::stat(name.constData(), &target) != 0)
        return QStringLiteral("the file can't be looked at");
    if (!trustedOwner(link.st_uid) || !trustedOwner(target.st_uid))
        return QStringLiteral("the file belongs to another user");
    // Only the target's mode counts, since Linux reports a symbolic link's own mode as open to
    // everyone.
    if (target.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("other users can change the file");
    return std::nullopt;
}

} // namespace

ShortcutsFolder::ShortcutsFolder(QString folder)
    : m_folder(std::move(folder))
{
}

QString ShortcutsFolder::defaultFolder()
{
    return KelmPaths::configDirectory() + QStringLiteral("/shortcuts");
}

ShortcutsFolder::Scan ShortcutsFolder::scan() const
{
    Scan result;
    // Without QDir::Hidden in the filter, names that start with a dot are in neither list.
    const QFileInfoList files = QDir(m_folder).entryInfoList(QDir::Files | QDir::Executable, QDir::Unsorted);
    for (const QFileInfo& file : files) {
        if (const std::optional<QString> reason = unsafeBecause(file.filePath()))
            result.refused.append({file.fileName(), *reason});
        else
            result.names.append(file.fileName());
    }
    std::sort(result.names.begin(), result.names.end(), caseFolded);
    std::sort(result.refused.begin(), result.refused.end(),
              [](const Refused& a, const Refused& b) { return caseFolded(a.name, b.name); });
    return result;
}

QStringList ShortcutsFolder::names() const
{
    return scan().names;
}

QList<ShortcutsFolder::Refused> ShortcutsFolder::refused() const
{
    return scan().refused;
}

std::optional<QString> ShortcutsFolder::executableFor(const QString& name) const
{
    if (name.isEmpty() || !names().contains(name))
        return std::nullopt;
    return QDir(m_folder).filePath(name);
}

std::optional<QString> ShortcutsFolder::refusalFor(const QString& name) const
{
    for (const Refused& refused : scan().refused) {
        if (refused.name == name)
            return refused.reason;
    }
    return std::nullopt;
}
