#include "Features/SystemTools/FileToolSupport.h"

#include "Core/Text/ControlCharacters.h"

#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/Utf8Text.h"

#include <QFile>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& path)
{
    return fs::path(path.toStdString());
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads are cut into blocks of this size, so a stop is seen between them.
constexpr qsizetype readBlock = 1024 * 1024;

void checkStop(const FileToolSupport::StopFlag* stop, const char* what)
{
    if (stop && stop->load(std::memory_order_relaxed))
        throw FileToolError(QString::fromUtf8(what));
}

bool isMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Whether something is at `path` (symlinks followed). Only a path that names
// nothing is missing; one that can't be looked at (a symlink loop, a folder
// that may not be searched) throws with the reason, `verb` saying what
// failed ("read", "list").
bool isPresent(const QString& path, const char* verb, struct stat* info = nullptr)
{
    struct stat local {};
    if (::stat(QFile::encodeName(path).constData(), info ? info : &local) == 0)
        return true;
    const int error = errno;
    if (isMissing(error))
        return false;
    throw FileToolError(QStringLiteral("Could not %1 %2: %3").arg(QLatin1String(verb), path, errnoText(error)));
}

// The file's bytes, when it is a regular file of at most maxReadBytes.
QByteArray readBytes(const QString& path, const FileToolSupport::StopFlag* stop)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    const auto requireRegular = [&] {
        if (S_ISDIR(info.st_mode))
            throw FileToolError(QStringLiteral("Could not read %1: %2").arg(path, errnoText(EISDIR)));
        if (!S_ISREG(info.st_mode))
            throw FileToolError(QStringLiteral("Not a regular file: %1").arg(path));
    };
    // Looked at before it is opened: a socket can't be opened at all.
    if (::stat(name.constData(), &info) == 0)
        requireRegular();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw FileToolError(QStringLiteral("Could not read %1: %2").arg(path, errnoText(errno)));
    const auto closer = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &info) != 0)
        throw FileToolError(QStringLiteral("Could not read %1: %2").arg(path, errnoText(errno)));
    requireRegular(); // what was opened, whatever the path names by now
    if (info.st_size > FileToolSupport::maxReadBytes)
        throw FileToolError(QStringLiteral("File too large (%1 bytes).").arg(qint64(info.st_size)));

    // Room for one byte more than fstat gave, so the usual read fills one
    // buffer and only a file that grew since (or a /proc file, which says 0)
    // needs it enlarged.
    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size) + 1);
    qsizetype done = 0;
    for (;;) {
        checkStop(stop, "Reading the file was stopped.");
        if (done == bytes.size()) {
            if (bytes.size() > FileToolSupport::maxReadBytes)
                throw FileToolError(QStringLiteral("File too large (%1 bytes).").arg(bytes.size()));
            bytes.resize(std::min<qsizetype>(bytes.size() + 65536, FileToolSupport::maxReadBytes + 1));
        }
        const ssize_t n =
            ::read(fd, bytes.data() + done, size_t(std::min<qsizetype>(bytes.size() - done, readBlock)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileToolError(QStringLiteral("Could not read %1: %2").arg(path, errnoText(errno)));
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

QString readText(const QString& path, const FileToolSupport::StopFlag* stop)
{
    const QByteArray bytes = readBytes(path, stop);
    if (!isValidUtf8(bytes))
        throw FileToolError(QStringLiteral("The file is not valid UTF-8 text: %1").arg(path));
    // A byte-order mark is kept as a character, so an edit writes it back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// Where a write to `path` lands: the final target of a chain of symlinks
// (which need not exist yet), else the path itself.
QString writeTarget(const QString& path)
{
    fs::path current = toPath(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(current, error))
            return QString::fromStdString(current.string());
        const fs::path link = fs::read_symlink(current, error);
        if (error)
            throw FileToolError(QStringLiteral("Could not write %1: %2")
                                    .arg(path, QString::fromLocal8Bit(error.message().c_str())));
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    throw FileToolError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(ELOOP)));
}

void writeAtomically(const QString& path, const QByteArray& bytes)
{
    const QString target = writeTarget(path);
    // Only a regular file is ever replaced: a FIFO, a socket or a device
    // (/dev/full) swapped for a file would break whatever uses it.
    struct stat info {};
    const bool replacing = ::stat(QFile::encodeName(target).constData(), &info) == 0;
    if (replacing && S_ISDIR(info.st_mode))
        throw FileToolError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(EISDIR)));
    if (replacing && !S_ISREG(info.st_mode))
        throw FileToolError(QStringLiteral("Not a regular file: %1").arg(path));
    QSaveFile file(target);
    // A file that can't be replaced is an error, never half-written in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw FileToolError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    // The new file keeps the old one's mode bits (an executable stays one).
    if (replacing)
        ::fchmod(file.handle(), info.st_mode & 07777);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw FileToolError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

QByteArray encodeUtf8(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    return encoder.encode(text);
}

} // namespace

namespace FileToolSupport {

QString readFile(const QString& path, std::optional<qint64> offset, std::optional<qint64> limit,
                 const StopFlag* stop)
{
    if (path.isEmpty())
        return QStringLiteral("Error: No path provided.");
    if (!isPresent(path, "read"))
        return QStringLiteral("Error: File not found: ") + path;
    // The answer is built straight from the bytes (a file may be 10 MiB):
    // no decoded copy of the whole file, no list of lines.
    const QByteArray bytes = readBytes(path, stop);
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();
    if (!isValidUtf8(begin, end))
        throw FileToolError(QStringLiteral("The file is not valid UTF-8 text: %1").arg(path));

    // A "\n" byte is always a line break in valid UTF-8.
    const qint64 lineCount = std::count(begin, end, '\n') + 1;
    qint64 first = 0;
    if (offset && *offset > 1)
        first = std::min<qint64>(*offset - 1, lineCount);
    qint64 count = lineCount - first;
    if (limit)
        count = std::min<qint64>(count, std::max<qint64>(*limit, 0));
    if (count <= 0)
        return QStringLiteral("(empty file)");

    const auto lineEnd = [end](const char* from) {
        const void* found = std::memchr(from, '\n', size_t(end - from));
        return found ? static_cast<const char*>(found) : end;
    };
    const char* from = begin;
    for (qint64 skipped = 0; skipped < first; ++skipped)
        from = lineEnd(from) + 1;
    const char* to = from;
    for (qint64 kept = 0; kept < count; ++kept)
        to = kept + 1 < count ? lineEnd(to) + 1 : lineEnd(to);

    // Every byte gives at most one UTF-16 unit; each line adds "n | ".
    const qint64 lastLine = first + count;
    const qsizetype numberRoom = qsizetype(std::to_string(lastLine).size());
    QString result(qsizetype(to - from) + qsizetype(count) * (numberRoom + 3), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    for (qint64 line = first + 1; line <= lastLine; ++line) {
        char16_t digits[20];
        int n = 0;
        for (qint64 rest = line; rest > 0; rest /= 10)
            digits[n++] = char16_t(u'0' + rest % 10);
        while (n > 0)
            *out++ = digits[--n];
        *out++ = u' ';
        *out++ = u'|';
        *out++ = u' ';
        const char* stop = line < lastLine ? lineEnd(from) : to;
        out = decodeValidUtf8(from, stop, out);
        if (line < lastLine) {
            *out++ = u'\n';
            from = stop + 1;
        }
    }
    result.truncate(out - reinterpret_cast<const char16_t*>(result.constData()));
    // Text far from ASCII leaves much of the room unused: give it back.
    if (result.capacity() > result.size() + result.size() / 4 + 4096)
        result.squeeze();
    return result;
}

QString editFile(const QString& path, const QString& oldString, const QString& newString, const StopFlag* stop)
{
    if (path.isEmpty())
        return QStringLiteral("Error: No path provided.");
    if (oldString.isEmpty())
        return QStringLiteral("Error: old_string cannot be empty.");
    if (!isPresent(path, "read"))
        return QStringLiteral("Error: File not found: ") + path;
    QString text = readText(path, stop);

    qsizetype count = 0;
    qsizetype found = -1;
    for (qsizetype i = text.indexOf(oldString); i >= 0; i = text.indexOf(oldString, i + oldString.size())) {
        if (count == 0)
            found = i;
        ++count;
    }
    if (count == 0)
        return QStringLiteral("Error: old_string not found in file.");
    if (count > 1)
        return QStringLiteral("Error: old_string found %1 times. Must be unique (found in %1 locations). Provide more "
                              "context to make it unique.")
            .arg(count);

    text.replace(found, oldString.size(), newString);
    writeAtomically(path, encodeUtf8(text));
    return QStringLiteral("Successfully edited ") + path;
}

QString writeFile(const QString& path, const QString& content)
{
    if (path.isEmpty())
        return QStringLiteral("Error: No path provided.");
    const fs::path parent = toPath(writeTarget(path)).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            throw FileToolError(QStringLiteral("Could not create the folder %1: %2")
                                    .arg(QString::fromStdString(parent.string()),
                                         QString::fromLocal8Bit(error.message().c_str())));
    }
    const QByteArray bytes = encodeUtf8(content);
    writeAtomically(path, bytes);
    return QStringLiteral("Wrote %1 bytes to %2").arg(bytes.size()).arg(path);
}

bool wildcardMatches(const QString& pattern, const QString& name)
{
    if (pattern.isEmpty())
        return false;
    const QList<uint> p = pattern.toUcs4();
    const QList<uint> n = name.toUcs4();
    // Greedy matching with one backtrack point for the last "*".
    qsizetype pi = 0, ni = 0, star = -1, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star >= 0) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

QString listDirectory(const QString& path, const std::optional<QString>& pattern, bool recursive,
                      const StopFlag* stop)
{
    if (path.isEmpty())
        return QStringLiteral("Error: No path provided.");
    struct stat info {};
    if (!isPresent(path, "list", &info) || !S_ISDIR(info.st_mode)) // follows a symlink to a folder
        return QStringLiteral("Error: Directory not found: ") + path;
    const fs::path root = toPath(path);
    const auto cannotList = [&](const std::error_code& error) {
        return FileToolError(
            QStringLiteral("Could not list %1: %2").arg(path, QString::fromLocal8Bit(error.message().c_str())));
    };

    QStringList entries;
    bool capped = false;
    // Folders of a recursive walk that could not be read, and why.
    QList<std::pair<QString, QString>> unreadable;
    const auto take = [&](const fs::path& relative) {
        checkStop(stop, "The listing was stopped.");
        const QString name = QString::fromStdString(relative.filename().string());
        if (pattern && !wildcardMatches(*pattern, name))
            return true;
        if (entries.size() >= FileToolSupport::maxListEntries) {
            capped = true;
            return false;
        }
        entries.append(QString::fromStdString(relative.string()));
        return true;
    };

    std::error_code error;
    if (!recursive) {
        fs::directory_iterator it(root, error);
        if (error)
            throw cannotList(error);
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (!take(it->path().filename()))
                break;
        }
        if (error)
            throw cannotList(error);
    } else {
        // Depth first, one folder open at a time. Symlinked folders are
        // listed but not entered.
        std::vector<fs::path> folders{fs::path()};
        while (!folders.empty() && !capped) {
            const fs::path folder = std::move(folders.back());
            folders.pop_back();
            fs::directory_iterator it(root / folder, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                const fs::path relative = folder / it->path().filename();
                std::error_code typeError;
                const fs::file_status status = it->symlink_status(typeError);
                if (typeError && isMissing(typeError.value()))
                    continue; // gone since the folder was read
                if (!take(relative))
                    break;
                if (!typeError && fs::is_directory(status))
                    folders.push_back(relative);
            }
            if (!error || capped)
                continue;
            if (folder.empty())
                throw cannotList(error);
            // A folder that vanished since its parent was read was listed
            // correctly without it.
            if (!isMissing(error.value()))
                unreadable.append({QString::fromStdString(folder.string()),
                                   QString::fromLocal8Bit(error.message().c_str())});
            error.clear();
        }
    }

    // Code point order, canonically equivalent names as one.
    QList<std::pair<QList<uint>, QString>> keyed;
    keyed.reserve(entries.size());
    for (const QString& entry : std::as_const(entries))
        keyed.append({entry.normalized(QString::NormalizationForm_C).toUcs4(), entry});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList lines;
    lines.reserve(keyed.size() + unreadable.size() + 2);
    // One entry to a line whatever a name holds: a line break in a name
    // would read as another entry, a terminal escape would act.
    for (auto& [key, entry] : keyed)
        lines.append(ControlCharacters::shownVisibly(entry));

    if (capped)
        lines.append(QStringLiteral("…(listing stopped at %1 entries)").arg(FileToolSupport::maxListEntries));
    std::sort(unreadable.begin(), unreadable.end());
    for (qsizetype i = 0; i < unreadable.size() && i < maxNamedUnreadable; ++i)
        lines.append(QStringLiteral("…(could not read %1: %2)")
                         .arg(ControlCharacters::shownVisibly(unreadable.at(i).first), unreadable.at(i).second));
    if (unreadable.size() > maxNamedUnreadable)
        lines.append(QStringLiteral("…(and %1 more folders that could not be read)")
                         .arg(unreadable.size() - maxNamedUnreadable));
    if (lines.isEmpty())
        return QStringLiteral("(empty directory)");
    return lines.join(u'\n');
}

void writeBytesAtomically(const QString& path, const QByteArray& bytes)
{
    writeAtomically(path, bytes);
}

QStringList searchArguments(const QString& pattern, const QString& path, const std::optional<QString>& include)
{
    QStringList arguments;
    if (include)
        arguments << QStringLiteral("--include") << *include;
    // -s: unreadable files are passed over quietly; -D skip: a FIFO or device
    // met in the tree is never opened (it could block the search).
    arguments << QStringLiteral("-rn") << QStringLiteral("-s") << QStringLiteral("-D") << QStringLiteral("skip")
              << QStringLiteral("--") << pattern << path;
    return arguments;
}

QCoro::Task<QString> searchFiles(QString program, QString pattern, QString path, std::optional<QString> include,
                                 llm::CancelToken cancel)
{
    if (pattern.isEmpty())
        co_return QStringLiteral("Error: No pattern provided.");
    if (path.isEmpty())
        co_return QStringLiteral("Error: No path provided.");
    // grep -s stays silent about a missing path and ends with 2; say why.
    if (!isPresent(path, "search"))
        throw FileToolError(QStringLiteral("No such file or directory: ") + path);
    ProcessRunner::Options options;
    options.cancel = cancel;
    options.allowedWithOutput = {2};
    auto running = ProcessRunner::runCommand(program, searchArguments(pattern, path, include), {0, 1}, options);
    const QString output = co_await running;
    co_return output.isEmpty() ? QStringLiteral("No matches found.") : output;
}

} // namespace FileToolSupport
