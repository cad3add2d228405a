#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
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

// Each missing folder is made here, not by mkpath: mkdir's mode is cut by
// the umask only, and a folder made 0700 stays private even before a chmod.
bool makeFolders(const QString& path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    for (QString at = absolute; !at.isEmpty() && !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    for (const QString& folder : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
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
        if (!makeFolders(path))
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

bool tightenPrivateFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISREG(info.st_mode))
        return false;
    if ((info.st_mode & 07777) == 0600)
        return true;
    return ::chmod(name.constData(), 0600) == 0;
}

QString storeFilePath()
{
    return dataDirectory() + QStringLiteral("/KelmData.sqlite");
}

QString configDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kelm");
}

QString settingsFilePath()
{
    return configDirectory() + QStringLiteral("/kelm.conf");
}

QString ensurePrivateConfig()
{
    if (QString reason = ensurePrivateDirectory(configDirectory()); !reason.isEmpty())
        return reason;
    const QString settings = settingsFilePath();
    const QByteArray name = QFile::encodeName(settings);
    // Made here with its final mode: the settings writer keeps the mode of
    // a file that exists, but gives a new one the umask's.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        return QStringLiteral("could not create %1").arg(settings);
    }
    // A settings file linked in from elsewhere keeps the mode its owner gave.
    struct stat link {};
    if (::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
        return {};
    if (!tightenPrivateFile(settings))
        return QStringLiteral("%1 could not be made private").arg(settings);
    return {};
}

void resetForTesting()
{
    QMutexLocker lock(&g_mutex);
    g_dataDir.clear();
}

} // namespace KelmPaths
