// The "modelarchive" module: speech model archives (.tar.bz2) read with
// libarchive, so that the tray program does not link it and its compressors.
#include "Core/Modules/Modules.h"
#include "Features/SpeechToText/SpeechModelInstaller.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

using SpeechModelInstaller::installFailed;

const QString damagedText = QStringLiteral("The downloaded speech model archive is damaged.");

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Returns nothing on success and a text for the user on failure. Files written before a failure
// stay in the folder, since nothing here removes them.
std::optional<QString> unpackArchive(const QString& archivePath, const SpeechModelSpec& spec, const QString& folder)
{
    // The owner frees the libarchive handle on each of the many early returns below.
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        return damagedText;

    const QString prefix = spec.archiveName + QLatin1Char('/');
    // Names are struck off as their files are completed, so what is left at the end is what the
    // archive lacks. A second entry with a name already written is no longer in the set and is
    // skipped.
    QSet<QString> remaining(spec.files.begin(), spec.files.end());
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        QString name = QString::fromUtf8(archive_entry_pathname(entry));
        // Tar entries may be stored as "./name/file" or "name/file"; both must match the prefix.
        if (name.startsWith(QStringLiteral("./")))
            name = name.mid(2);
        if (!name.startsWith(prefix)) {
            // Not the model's folder: the wrong archive.
            return QStringLiteral("The downloaded archive is not the speech model %1.").arg(spec.archiveName);
        }
        const QString relative = name.mid(prefix.size());
        // Only the files the model needs are written, under names from our
        // own list, so nothing in the archive chooses where a file lands.
        if (!remaining.contains(relative)) {
            archive_read_data_skip(reader.get());
            continue;
        }
        // A link or folder under a needed name is refused. The stated size must be present because
        // the byte count is checked against it below.
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry))
            return damagedText;
        const QString target = folder + QLatin1Char('/') + relative;
        if (!QDir().mkpath(QFileInfo(target).path()))
            return installFailed(QStringLiteral("a folder could not be made"));
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return installFailed(out.errorString());
        qint64 written = 0;
        for (;;) {
            // The result is the number of bytes read: negative is an error, zero the end of this
            // entry.
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), size_t(buffer.size()));
            if (n < 0)
                return damagedText;
            if (n == 0)
                break;
            if (out.write(buffer.constData(), n) != n)
                return installFailed(out.errorString());
            written += n;
        }
        // QFile buffers writes, so a full disk may show only here. Flushing first keeps such a
        // file from counting as done.
        if (!out.flush())
            return installFailed(out.errorString());
        // A file that is shorter or longer than its header says, or empty, counts as damage.
        if (written != archive_entry_size(entry) || written == 0)
            return damagedText;
        remaining.remove(relative);
    }
    // The loop ends on any status but ARCHIVE_OK; only a proper end of archive is accepted, so a
    // warning on a header fails too.
    if (status != ARCHIVE_EOF)
        return damagedText;
    if (!remaining.isEmpty()) {
        QStringList missing(remaining.begin(), remaining.end());
        // A QSet has no fixed order; sorting keeps the message the same from run to run.
        missing.sort();
        return QStringLiteral("The downloaded speech model archive lacks %1.").arg(missing.join(QStringLiteral(", ")));
    }
    return std::nullopt;
}

class LibArchiveReader : public ModelArchiveReader {
public:
    using Interface = ModelArchiveReader;
    std::optional<QString> unpack(const QString& archivePath, const SpeechModelSpec& spec, const QString& folder) override
    {
        return unpackArchive(archivePath, spec, folder);
    }
};

} // namespace

KELM_MODULE(modelarchive, LibArchiveReader)
