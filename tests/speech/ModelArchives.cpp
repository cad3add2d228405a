/*
 * Builds tar.bz2 model archives in memory for the download tests. tinySpec() gives a made-up model
 * of two files, modelEntries() turns a spec into paths and bytes, and tarBz2() packs those. The
 * bytes depend on nothing but the spec, so a test can build the same entries twice, change one and
 * know that the rest still match.
 */
#include "ModelArchives.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace ModelArchives {

QByteArray tarBz2(const Entries& entries)
{
    // The writer is handed this fixed block and can't grow it, so the whole packed archive has to
    // fit in 64 MiB.
    std::vector<char> buffer(64 * 1024 * 1024);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_bzip2(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& [path, bytes] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.toUtf8().constData());
        archive_entry_set_size(entry, bytes.size());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(writer, entry);
        archive_write_data(writer, bytes.constData(), size_t(bytes.size()));
        archive_entry_free(entry);
    }
    // Closing flushes the bzip2 data and ends the tar, so `used` is final only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return QByteArray(buffer.data(), qsizetype(used));
}

Entries modelEntries(const SpeechModelSpec& spec)
{
    Entries entries;
    int n = 0;
    // Bytes that don't compress, so the archive is big enough to arrive in
    // several pieces.
    quint32 state = 2463534242u;
    // The state is captured by reference, so the second file's noise goes on where the first one's
    // stopped.
    auto noise = [&state](qsizetype size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = char(state);
        }
        return bytes;
    };
    for (const QString& file : spec.files) {
        ++n;
        // Sizes grow with the position: 20000 bytes of noise for the first file, 40000 for the
        // second.
        entries.append({spec.archiveName + QLatin1Char('/') + file,
                        QByteArray("model file ") + QByteArray::number(n) + ' ' + file.toUtf8() + noise(20000 * n)});
    }
    entries.append({spec.archiveName + QStringLiteral("/README.md"), "not needed"});
    entries.append({spec.archiveName + QStringLiteral("/test_wavs/0.wav"), QByteArray(5000, 'w')});
    return entries;
}

SpeechModelSpec tinySpec(const QString& archiveName)
{
    SpeechModelSpec spec;
    spec.archiveName = archiveName;
    spec.engine = QStringLiteral("whisper");
    spec.files = {QStringLiteral("model.onnx"), QStringLiteral("tokenizer/vocab.json")};
    spec.filePaths = {{QStringLiteral("encoder"), QStringLiteral("model.onnx")}};
    return spec;
}

} // namespace ModelArchives
