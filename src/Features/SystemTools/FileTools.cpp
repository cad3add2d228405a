/*
 * Registers the five file_* executors; each lambda picks its arguments out of the JSON input and
 * starts a coroutine that yields the result text. Four go through onWorker, which carries a
 * FileToolSupport call to a pool thread and brings its text or error back, while file_search
 * awaits grep in search(). Arguments are copied before anything suspends, so neither the input nor
 * the host has to outlive the call.
 */
#include "Features/SystemTools/FileToolSupport.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolExecutors.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>
#include <optional>

using SystemTools::extractBool;
using SystemTools::extractInt;
using SystemTools::extractString;

namespace {

// The in-process tools read and list on a worker thread: a large file or a
// deep folder never stalls the main thread. What the work throws reaches
// the tool wrapper. A stopped call sets the flag the work looks at between
// entries and blocks.
QCoro::Task<llm::JsonValue> onWorker(llm::CancelToken cancel,
                                     std::function<QString(const FileToolSupport::StopFlag*)> work)
{
    struct Outcome {
        QString text;
        std::optional<QString> error;
    };
    // Lives in the coroutine's frame, so the token stays connected until the work has been
    // awaited. The worker holds its own share of the flag, which keeps the pointer given to work
    // valid even if this frame goes first.
    const FileToolSupport::StopOnCancel stopOnCancel(cancel);
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(work), stop = stopOnCancel.flag()]() -> Outcome {
        // An exception not derived from QException would leave the future as a
        // QUnhandledException, without its text. So what() travels back as data and is thrown
        // again as FileToolError on the awaiting side.
        try {
            return {work(stop.get()), std::nullopt};
        } catch (const std::exception& error) {
            return {QString(), QString::fromUtf8(error.what())};
        }
    });
    const Outcome outcome = co_await future;
    if (outcome.error)
        throw FileToolError(*outcome.error);
    co_return llm::JsonValue(outcome.text);
}

QCoro::Task<llm::JsonValue> search(QString grep, llm::JsonValue input, llm::CancelToken cancel)
{
    auto searching = FileToolSupport::searchFiles(grep, extractString(input, QStringLiteral("pattern")).value_or(QString()),
                                                  extractString(input, QStringLiteral("path")).value_or(QString()),
                                                  extractString(input, QStringLiteral("include")), cancel);
    const QString result = co_await searching;
    co_return llm::JsonValue(result);
}

// A missing argument reads the same as an empty one here, so telling the model about a missing
// path is left to the FileToolSupport functions.
QString text(const llm::JsonValue& input, const char* key)
{
    return extractString(input, QString::fromLatin1(key)).value_or(QString());
}

} // namespace

void addFileToolExecutors(ToolExecutors& executors, const ToolHost& host)
{
    executors.insert(QStringLiteral("file_read"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return onWorker(std::move(context.cancel),
                        [path = text(input, "path"), offset = extractInt(input, QStringLiteral("offset")),
                         limit = extractInt(input, QStringLiteral("limit"))](const FileToolSupport::StopFlag* stop) {
                            return FileToolSupport::readFile(path, offset, limit, stop);
                        });
    });
    executors.insert(QStringLiteral("file_edit"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return onWorker(std::move(context.cancel),
                        [path = text(input, "path"), oldString = text(input, "old_string"),
                         newString = text(input, "new_string")](const FileToolSupport::StopFlag* stop) {
                            return FileToolSupport::editFile(path, oldString, newString, stop);
                        });
    });
    // The flag goes unused because writeFile takes none: once the work has started, cancelling the
    // call does not interrupt the write.
    executors.insert(QStringLiteral("file_write"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return onWorker(std::move(context.cancel),
                        [path = text(input, "path"), content = text(input, "content")](const FileToolSupport::StopFlag*) {
                            return FileToolSupport::writeFile(path, content);
                        });
    });
    // The pattern stays optional so that listDirectory can tell no pattern from an empty one,
    // which wildcardMatches lets match nothing. A missing "recursive" means the folder alone.
    executors.insert(QStringLiteral("file_list"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return onWorker(std::move(context.cancel),
                        [path = text(input, "path"), pattern = extractString(input, QStringLiteral("pattern")),
                         recursive = extractBool(input, QStringLiteral("recursive")).value_or(false)](
                            const FileToolSupport::StopFlag* stop) {
                            return FileToolSupport::listDirectory(path, pattern, recursive, stop);
                        });
    });
    // Copied out because the lambda runs long after this function returns, when the host reference
    // may no longer hold.
    const QString grep = host.programs.grep;
    executors.insert(QStringLiteral("file_search"), [grep](llm::JsonValue input, llm::ToolCallContext context) {
        return search(grep, std::move(input), std::move(context.cancel));
    });
}
