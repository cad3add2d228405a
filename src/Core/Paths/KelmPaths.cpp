#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace KelmPaths {

namespace {
QMutex g_mutex;
QString g_dataDir;

QString computeDataDirectory()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QDir::tempPath() + QStringLiteral("/kelm-") + QString::number(::getuid());
    return base + QStringLiteral("/kelm");
}
} // namespace

QString dataDirectory()
{
    QMutexLocker lock(&g_mutex);
    if (g_dataDir.isEmpty())
        g_dataDir = computeDataDirectory();
    return g_dataDir;
}

QString ensurePrivateDirectory(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat link{};
    if (::lstat(native.constData(), &link) != 0) {
        if (!QDir().mkpath(path))
            return QStringLiteral("could not create folder %1").arg(path);
        if (::lstat(native.constData(), &link) != 0)
            return QStringLiteral("could not create folder %1").arg(path);
    }
    // In a shared folder (the temp directory) another user may have made the
    // folder, or a link to one, first: only the user's own will do.
    if (S_ISLNK(link.st_mode) && link.st_uid != ::getuid())
        return QStringLiteral("%1 is a link that belongs to another user").arg(path);
    struct stat info{};
    if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("%1 exists and is not a folder").arg(path);
    if (info.st_uid != ::getuid())
        return QStringLiteral("folder %1 belongs to another user").arg(path);
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return QStringLiteral("folder %1 could not be made private").arg(path);
    return {};
}

QString storeFilePath()
{
    return dataDirectory() + QStringLiteral("/KelmData.sqlite");
}

void resetForTesting()
{
    QMutexLocker lock(&g_mutex);
    g_dataDir.clear();
}

} // namespace KelmPaths
