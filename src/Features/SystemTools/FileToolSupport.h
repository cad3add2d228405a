#pragma once

#include "llm/CancelToken.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

// A file tool that could not do its work: what() is the text the model reads
// after "Error: ".
class FileToolError : public std::runtime_error {
public:
    explicit FileToolError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
    QString description() const { return QString::fromUtf8(what()); }
};

// The in-process file tools: read with line numbers, replace one passage,
// write, list a folder. Paths are used as given (no tilde expansion; a
// relative path is relative to the working directory). Bad input comes back
// as an "Error: …" result; what the file system refuses is thrown as
// FileToolError.
//
// Reads are bounded: only regular files (never a FIFO or a device, which
// could block for ever), at most maxReadBytes, and the text must be valid
// UTF-8, so an edit never rewrites a file it could not read faithfully.
// Writes are atomic (a temporary file takes the file's place) and only ever
// replace a regular file; through a symlink they replace the link's target,
// keeping its mode bits.
//
// The work runs on a worker thread; `stop`, when given, is set from the
// thread of the tool call when the call is stopped, and the work gives up
// between entries and blocks (FileToolError).
namespace FileToolSupport {

constexpr qint64 maxReadBytes = 10 * 1024 * 1024;
constexpr int maxListEntries = 5000;
// Folders a recursive listing could not read are named up to this many.
constexpr int maxNamedUnreadable = 20;

using StopFlag = std::atomic<bool>;

// A stop flag that a call's cancel token sets, for the call's work on
// another thread; the token's connection ends with this object (the call).
class StopOnCancel {
public:
    explicit StopOnCancel(const llm::CancelToken& cancel)
    {
        cancel.onCancel(&m_guard, [flag = m_flag] { flag->store(true, std::memory_order_relaxed); });
    }
    // Shared with the work, which may outlive the call.
    std::shared_ptr<StopFlag> flag() const { return m_flag; }

private:
    std::shared_ptr<StopFlag> m_flag = std::make_shared<StopFlag>(false);
    QObject m_guard;
};

// "n | line" for each kept line; "(empty file)" when none is kept.
QString readFile(const QString& path, std::optional<qint64> offset, std::optional<qint64> limit,
                 const StopFlag* stop = nullptr);

// Replaces the one occurrence of `oldString`.
QString editFile(const QString& path, const QString& oldString, const QString& newString,
                 const StopFlag* stop = nullptr);

// Writes the whole file, creating missing folders above it.
QString writeFile(const QString& path, const QString& content);

// The folder's entries (names; relative paths when recursive), filtered by a
// wildcard pattern on the last component ("*", "?"), sorted by code point.
// A recursive walk passes over entries that vanish under it (a process
// leaving /proc) and ends with a line for each folder it could not read, so
// a cut listing never reads as whole.
QString listDirectory(const QString& path, const std::optional<QString>& pattern, bool recursive,
                      const StopFlag* stop = nullptr);

// Whether `name` matches the wildcard `pattern` as a whole: "*" any run of
// characters, "?" exactly one, anything else itself (case-sensitive). An
// empty pattern matches nothing.
bool wildcardMatches(const QString& pattern, const QString& name);

// Writes `bytes` to `path` atomically; through a symlink it replaces the
// link's target, keeping its mode bits. Throws FileToolError.
void writeBytesAtomically(const QString& path, const QByteArray& bytes);

// The arguments the content search gives grep.
QStringList searchArguments(const QString& pattern, const QString& path, const std::optional<QString>& include);

// Searches file contents with grep (`program`): its matches ("file:line:text"
// when a folder is searched), or "No matches found.". Matches printed before
// grep met an unreadable file are returned; a failure with none (a bad
// expression) is thrown as grep's error output, a missing path as such.
QCoro::Task<QString> searchFiles(QString program, QString pattern, QString path, std::optional<QString> include,
                                 llm::CancelToken cancel = {});

} // namespace FileToolSupport
