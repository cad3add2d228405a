#include "Features/SystemTools/FinderToolTexts.h"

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

QString listingText(const QString& listing, const QString& emptyMessage)
{
    const QString text = listing.trimmed().split(QLatin1Char('\n')).mid(0, 21).join(QLatin1Char('\n'));
    return text.isEmpty() ? emptyMessage : text;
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
    QFile file(path);
    if (!file.moveToTrash())
        throw PathError(QStringLiteral("Could not move to trash: %1 (%2)").arg(path, file.errorString()));
    return QStringLiteral("Moved to trash: ") + path;
}

QString shortcutListText(const QStringList& names)
{
    const QString text = names.join(QLatin1Char('\n')).trimmed();
    return text.isEmpty() ? QStringLiteral("No shortcuts found.") : text;
}

QString shortcutRunText(const QString& name, const QString& output)
{
    const QString text = output.trimmed();
    return text.isEmpty() ? QStringLiteral("Shortcut '%1' executed.").arg(name) : text;
}

} // namespace FinderToolTexts
