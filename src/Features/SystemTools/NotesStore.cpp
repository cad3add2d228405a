/*
 * Keeps notes as .md files directly inside one folder, without an index or cache: a listing or a
 * lookup scans the folder again. Titles become file names through safeFileNameComponent both when
 * a note is made and when it is looked up, so the two sides agree. Reading and appending go
 * through openInside, which settles where the file really lies before any of its bytes are used.
 * Failures to create, open or write come out as Error, while a folder that can't be listed gives
 * no notes.
 */
#include "Features/SystemTools/NotesStore.h"

#include "Features/SystemTools/FileToolSupport.h"
#include "Features/SystemTools/SafeFileName.h"
#include "Features/SystemTools/Utf8Text.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimeZone>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const QString extension = QStringLiteral(".md");
// Room left in a name for " (999999)".
const QString clashSuffixRoom = QStringLiteral(" (999999).md");

// Empty text stays empty, so a note created without a body is a file of zero bytes; "a" becomes
// "a\n", and "a\n" stays as it is.
QByteArray withFinalNewline(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        bytes.append('\n');
    return bytes;
}

} // namespace

NotesStore::NotesStore(QString folder)
    : m_folder(std::move(folder))
{
}

QString NotesStore::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Notes");
}

// create adds the number and the extension after this call without shortening the name again, so
// their room has to be held back here.
QString NotesStore::nameFor(const QString& title)
{
    return safeFileNameComponent(title, clashSuffixRoom, QStringLiteral("Untitled"));
}

QList<NotesStore::Note> NotesStore::notes() const
{
    // Times are compared as numbers and made dates only at the end: a
    // local-time QDateTime asks the C library for the zone each time.
    struct Found {
        QString fileName;
        qint64 modifiedMs;
    };
    std::vector<Found> found;
    const QByteArray folder = QFile::encodeName(m_folder);
    if (DIR* dir = ::opendir(folder.constData())) {
        // The descriptor belongs to `dir`: closedir closes it, so it must not be closed
        // separately.
        const int fd = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            // The extension is matched without regard to case, so "a.MD" is a note too; hidden
            // entries are not.
            if (name.startsWith(QLatin1Char('.')) || !name.endsWith(extension, Qt::CaseInsensitive)
                || name.size() == extension.size())
                continue;
            struct stat st;
            // With flags 0 fstatat follows links: a link to a regular file is listed with its
            // target's time, while a dangling link or a directory named "x.md" is left out.
            if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                continue;
            // Whole milliseconds, the rest dropped: 5 s and 250999999 ns give 5250.
            found.push_back(Found{name, qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
        }
        ::closedir(dir);
    }
    // readdir promises no order, so the name decides between equal times and keeps the listing the
    // same from call to call.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.modifiedMs != b.modifiedMs)
            return a.modifiedMs > b.modifiedMs;
        return a.fileName < b.fileName;
    });
    QList<Note> result;
    result.reserve(qsizetype(found.size()));
    const QTimeZone local = QTimeZone::systemTimeZone();
    for (const Found& f : found) {
        // chopped takes off the last three characters whatever their case; the path keeps the real
        // file name, as the file could not be opened by another spelling.
        result.append(Note{f.fileName.chopped(extension.size()), m_folder + QLatin1Char('/') + f.fileName,
                           QDateTime::fromMSecsSinceEpoch(f.modifiedMs, local.isValid() ? local : QTimeZone::utc())});
    }
    return result;
}

std::optional<NotesStore::Note> NotesStore::find(const QString& title) const
{
    // A blank title names no note (creating one names it "Untitled").
    const QString name = safeFileNameComponent(title, clashSuffixRoom, QString());
    if (name.isEmpty())
        return std::nullopt;
    const QList<Note> all = notes();
    for (const Note& note : all) {
        if (note.name == name)
            return note;
    }
    for (const Note& note : all) {
        if (note.name.compare(name, Qt::CaseInsensitive) == 0)
            return note;
    }
    return std::nullopt;
}

NotesStore::Note NotesStore::create(const QString& title, const QString& body)
{
    if (!QDir().mkpath(m_folder))
        throw Error(QStringLiteral("Could not create the notes folder %1").arg(m_folder));
    const QString base = nameFor(title);
    // With "Plan" and "Plan (2)" taken, n reaches 3 and the note becomes "Plan (3)".
    for (int n = 1; n < 1000000; ++n) {
        const QString name = n == 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n);
        const QString path = m_folder + QLatin1Char('/') + name + extension;
        QFile file(path);
        // NewOnly: an existing note, or one made at the same moment, is never
        // overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // Only a taken name moves on to the next number; another cause, such as a folder
            // without write permission, would fail for the later numbers as well.
            if (file.exists())
                continue;
            throw Error(QStringLiteral("Could not create the note %1: %2").arg(name, file.errorString()));
        }
        const QByteArray bytes = withFinalNewline(body);
        if (file.write(bytes) != bytes.size()) {
            // The reason is taken first because remove can replace the file's error. Removing the
            // file keeps a half-written note out of the folder.
            const QString reason = file.errorString();
            file.remove();
            throw Error(QStringLiteral("Could not write the note %1: %2").arg(name, reason));
        }
        file.close();
        return Note{name, path, QFileInfo(path).lastModified()};
    }
    throw Error(QStringLiteral("Too many notes named %1").arg(base));
}

void NotesStore::openInside(const Note& note, QIODevice::OpenMode mode, QFile* file) const
{
    // Where the folder and the note really are: a note may be a link to
    // another note, never to a file outside the folder (the folder itself
    // may be a link).
    char* folderReal = ::realpath(QFile::encodeName(m_folder).constData(), nullptr);
    char* noteReal = ::realpath(QFile::encodeName(note.path).constData(), nullptr);
    const QByteArray folderPath = folderReal ? QByteArray(folderReal) : QByteArray();
    const QByteArray notePath = noteReal ? QByteArray(noteReal) : QByteArray();
    std::free(folderReal);
    std::free(noteReal);
    if (folderPath.isEmpty() || notePath.isEmpty())
        throw Error(QStringLiteral("Could not open the note %1: %2").arg(note.name, QString::fromLocal8Bit(std::strerror(errno))));
    // The slash matters: "/a/Notes2/x.md" starts with "/a/Notes" but not with "/a/Notes/". A
    // folder that resolves to "/" already ends in one.
    if (!notePath.startsWith(folderPath.endsWith('/') ? folderPath : folderPath + '/'))
        throw Error(QStringLiteral("The note %1 is a link to a file outside the notes folder; it is not opened.")
                        .arg(note.name));
    // The resolved path, not followed again; never a FIFO or a device.
    const int flags = (mode & QIODevice::WriteOnly) ? O_RDWR : O_RDONLY;
    // O_NOFOLLOW makes the open fail if the last part of the path has become a link since it was
    // resolved; O_NONBLOCK keeps it from waiting on a FIFO, which the fstat below then turns away.
    const int fd = ::open(notePath.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw Error(QStringLiteral("Could not open the note %1: %2").arg(note.name, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    // Asked of the descriptor, not the path, so the file checked is the file used.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Error(QStringLiteral("The note %1 is not a regular file.").arg(note.name));
    }
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Error(QStringLiteral("Could not open the note %1: %2").arg(note.name, file->errorString()));
    }
}

QString NotesStore::read(const Note& note) const
{
    QFile file;
    openInside(note, QIODevice::ReadOnly, &file);
    const qint64 size = file.size();
    QByteArray bytes = file.read(maxReadBytes);
    // A full buffer alone does not mean a cut: a note of exactly maxReadBytes comes back whole,
    // without the closing line.
    if (bytes.size() < maxReadBytes || size <= maxReadBytes)
        return QString::fromUtf8(bytes);
    // Cut between characters: a sequence the cut split is left out whole.
    dropSplitUtf8Character(bytes);
    return QString::fromUtf8(bytes)
           + QStringLiteral("\n…(note cut at %1 MiB; the whole note holds %2 bytes)")
                 .arg(maxReadBytes / (1024 * 1024))
                 .arg(size);
}

void NotesStore::append(const Note& note, const QString& text)
{
    QFile file;
    openInside(note, QIODevice::ReadWrite, &file);
    QByteArray bytes;
    // The last byte tells whether the new text needs a line break before it: "a" with "b" appended
    // gives "a\nb\n". An empty note gets no leading break.
    if (file.size() > 0) {
        file.seek(file.size() - 1);
        if (file.read(1) != "\n")
            bytes.append('\n');
    }
    bytes.append(withFinalNewline(text));
    file.seek(file.size());
    if (file.write(bytes) != bytes.size())
        throw Error(QStringLiteral("Could not write the note %1: %2").arg(note.name, file.errorString()));
}
