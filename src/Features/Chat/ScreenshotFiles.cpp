/*
 * Writes screenshot bytes to a file under a per-user folder and returns its path. writePrivateCopy
 * first asks privateFolder to create or check the folder, and gives up if that fails.
 */
#include "Features/Chat/ScreenshotFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace ScreenshotFiles {

std::optional<QString> privateFolder(const QString& base)
{
    const QString path = QDir(base).filePath(QStringLiteral("kelm-screenshots-%1").arg(::getuid()));
    const QByteArray native = QFile::encodeName(path);
    // An existing folder is no failure yet: its type and owner are checked below. Any other error,
    // such as a missing base, ends here.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat info {};
    // lstat: a link put there by someone else must not be followed.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::nullopt;
    // Reached only for a directory of this user. One found at 0755, for example, is set back to
    // 0700.
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return std::nullopt;
    return path;
}

std::optional<QString> writePrivateCopy(const QByteArray& bytes, const QString& base)
{
    const auto folder = privateFolder(base);
    if (!folder)
        return std::nullopt;
    QTemporaryFile file(QDir(*folder).filePath(QStringLiteral("kelm-screenshot-XXXXXX.jpg")));
    if (!file.open())
        return std::nullopt;
    // QTemporaryFile creates the file 0600; keep it so whatever the umask.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // flush pushes buffered bytes out, so a full disk can show up here and not after the path was
    // returned.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        return std::nullopt; // removed with `file`
    }
    // Only after a complete write: until then the destructor deletes the file on every early
    // return.
    file.setAutoRemove(false);
    return file.fileName();
}

QString defaultBase()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

} // namespace ScreenshotFiles
