#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <sys/stat.h>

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
    QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return QStringLiteral("%1 exists and is not a folder").arg(path);
    if (!info.exists() && !QDir().mkpath(path))
        return QStringLiteral("could not create folder %1").arg(path);
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0 && !QFileInfo(path).isWritable())
        return QStringLiteral("folder %1 is not writable").arg(path);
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
