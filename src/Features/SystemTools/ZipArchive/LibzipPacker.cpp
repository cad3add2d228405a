#include "Features/SystemTools/DocumentEngines.h"
#include "Core/Modules/Modules.h"

#include <zip.h>

#include <stdexcept>

namespace {

std::runtime_error zipFailure(const char* what, zip_error_t* error)
{
    const std::string text = std::string("Could not build the archive (") + what + "): " + zip_error_strerror(error);
    return std::runtime_error(text);
}

// ZIP archives through libzip, built in memory.
class LibzipPacker : public ZipPacker {
public:
    using Interface = ZipPacker;

    QByteArray pack(const QList<std::pair<QString, QByteArray>>& files) override
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (!buffer)
            throw zipFailure("buffer", &error);
        zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
        if (!archive) {
            zip_source_free(buffer);
            throw zipFailure("open", &error);
        }
        zip_source_keep(buffer); // read after zip_close
        for (const auto& [name, bytes] : files) {
            // The bytes outlive zip_close: `files` is held by the caller.
            zip_source_t* source = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
            const zip_int64_t index =
                source ? zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0) {
                if (source)
                    zip_source_free(source);
                const std::runtime_error failure = zipFailure("add", zip_get_error(archive));
                zip_discard(archive);
                zip_source_free(buffer);
                throw failure;
            }
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
        }
        if (zip_close(archive) != 0) {
            const std::runtime_error failure = zipFailure("close", zip_get_error(archive));
            zip_discard(archive);
            zip_source_free(buffer);
            throw failure;
        }

        QByteArray result;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) {
            const std::runtime_error failure = zipFailure("read", zip_source_error(buffer));
            zip_source_free(buffer);
            throw failure;
        }
        result.resize(qsizetype(stat.size));
        const zip_int64_t read = zip_source_read(buffer, result.data(), stat.size);
        zip_source_close(buffer);
        zip_source_free(buffer);
        if (read != zip_int64_t(stat.size))
            throw std::runtime_error("Could not build the archive (read).");
        return result;
    }
};

} // namespace

KELM_MODULE(zip, LibzipPacker)
