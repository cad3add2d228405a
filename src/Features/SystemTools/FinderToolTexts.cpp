#include "Features/SystemTools/FinderToolTexts.h"

#include "Core/Text/ControlCharacters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace FinderToolTexts {

QString downloadsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString desktopFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QStringList listingArguments(const QString& folder)
{
    return {QStringLiteral("-lt"), QStringLiteral("--zero"), folder};
}

QString listingText(const QString& listing, const QString& emptyMessage)
{
    QStringList lines = listing.split(QChar(u'\0'));
    const QString notes = lines.takeLast().trimmed();
    QStringList shown;
    for (const QString& line : std::as_const(lines)) {
        if (shown.size() == 21)
            break;
        // A line break in a name would read as another entry; an escape
        // sequence would act on a terminal that shows the result.
        shown.append(ControlCharacters::shownVisibly(line));
    }
    QString text = shown.join(QLatin1Char('\n')).trimmed();
    if (text.isEmpty())
        text = emptyMessage;
    if (!notes.isEmpty())
        text += QLatin1Char('\n') + notes;
    return text;
}

void requireExisting(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        throw PathError(QStringLiteral("Not a full path: %1").arg(path));
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        throw PathError(QStringLiteral("No such file or directory: %1").arg(path));
}

QString moveToTrash(const QString& path)
{
    requireExisting(path);
    // The home trash lives in the data folder, which a fresh account may not
    // have yet; created as the base-directory rules say (0700), the file
    // goes to the trash the user looks in rather than to one at the top of
    // the volume.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty() && !QFileInfo::exists(data) && QDir().mkpath(data))
        QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString inTrash;
    if (!QFile::moveToTrash(path, &inTrash))
        throw PathError(QStringLiteral("Could not move to trash: %1").arg(path));
    if (QDir::isRelativePath(inTrash)) {
        // Qt found no trash folder, yet moved the file into "files/" under the
        // working folder and said it was trashed: put it back.
        const QString name = QFileInfo(inTrash).fileName();
        QFile::rename(inTrash, path);
        QFile::remove(QStringLiteral("info/%1.trashinfo").arg(name));
        QDir().rmdir(QStringLiteral("files"));
        QDir().rmdir(QStringLiteral("info"));
        throw PathError(QStringLiteral("Could not move to trash: %1 (no trash folder)").arg(path));
    }
    return QStringLiteral("Moved to trash: ") + path;
}

QString shortcutListText(const QStringList& names, const QList<ShortcutsFolder::Refused>& refused)
{
    QString text = names.join(QLatin1Char('\n')).trimmed();
    if (text.isEmpty())
        text = QStringLiteral("No shortcuts found.");
    for (const ShortcutsFolder::Refused& file : refused)
        text += QStringLiteral("\n…(not listed: %1, because %2)").arg(file.name, file.reason);
    return text;
}

QString shortcutRunText(const QString& name, const QString& output)
{
    const QString text = output.trimmed();
    return text.isEmpty() ? QStringLiteral("Shortcut '%1' executed.").arg(name) : text;
}

} // namespace FinderToolTexts
