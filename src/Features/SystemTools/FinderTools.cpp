/*
 * Registers the finder_* and shortcut_* executors, each a coroutine that turns JSON input into one
 * text result. External programs run through ProcessRunner with the call's cancel token, and
 * blocking file work goes to the global thread pool. FinderToolTexts, FileSearch and
 * ShortcutsFolder build arguments, check names and word the results, so the coroutines here only
 * choose a path and pass data along. Failures leave as exceptions, which reach whoever awaits the
 * task.
 */
#include "Features/SystemTools/BlockingWork.h"
#include "Features/SystemTools/FileSearch.h"
#include "Features/SystemTools/FinderToolTexts.h"
#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/ShortcutsFolder.h"
#include "Features/SystemTools/SystemToolError.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolExecutors.h"
#include "platform/files/FileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

// The file-manager tools (finder_*) and the automations (shortcut_*).

namespace {

QCoro::Task<llm::JsonValue> finderSearch(ToolPrograms programs, llm::JsonValue input, llm::ToolCallContext context)
{
    const QString query = SystemTools::extractString(input, QStringLiteral("query")).value_or(QString());
    QString paths;
    // An empty query leaves paths empty and still goes through resultText, so that the wording of
    // the answer stays in one place. The index is used only when both the program and its database
    // exist; otherwise the home folder is walked.
    if (query.isEmpty()) {
        // Nothing is named: nothing is searched.
    } else if (QFileInfo(programs.locate).isExecutable() && QFile::exists(programs.locateDatabase)) {
        ProcessRunner::Options options;
        options.cancel = context.cancel;
        // plocate ends with 1 when nothing matches.
        auto searching = ProcessRunner::runCommand(
            programs.locate, FileSearch::plocateArguments(query, programs.locateDatabase), {0, 1}, options);
        paths = co_await searching;
    } else {
        // The query is captured by value because the walk runs on another thread. Its paths are
        // joined with line feeds so that resultText gets one string from either branch.
        auto walking = blockingWork(QThreadPool::globalInstance(), [query] {
            return FileSearch::walk(QDir::homePath(), query).join(QLatin1Char('\n'));
        });
        paths = co_await walking;
    }
    co_return llm::JsonValue(FileSearch::resultText(query, paths));
}

QCoro::Task<llm::JsonValue> listFolder(QString ls, QString folder, QString emptyMessage, llm::ToolCallContext context)
{
    ProcessRunner::Options options;
    options.cancel = context.cancel;
    // Only exit code 0 is accepted, unlike the plocate call: for ls an empty folder is a success,
    // and listingText then puts emptyMessage in its place.
    auto listing = ProcessRunner::runCommand(ls, FinderToolTexts::listingArguments(folder), {0}, options);
    const QString output = co_await listing;
    co_return llm::JsonValue(FinderToolTexts::listingText(output, emptyMessage));
}

QCoro::Task<llm::JsonValue> finderReveal(llm::JsonValue input, llm::ToolCallContext)
{
    const QString path = SystemTools::extractString(input, QStringLiteral("path")).value_or(QString());
    // Checked before the file manager is asked, so a relative or missing path ends in a PathError
    // naming it. Thrown inside a coroutine, it surfaces when the task is awaited, not when it is
    // called.
    FinderToolTexts::requireExisting(path);
    auto revealing = FileManager::reveal(path);
    co_await revealing;
    co_return llm::JsonValue(QStringLiteral("Revealed in Finder: ") + path);
}

QCoro::Task<llm::JsonValue> finderTrash(llm::JsonValue input, llm::ToolCallContext)
{
    const QString path = SystemTools::extractString(input, QStringLiteral("path")).value_or(QString());
    // No check is made here because moveToTrash calls requireExisting itself, on the same worker
    // thread and just before the move.
    auto trashing = blockingWork(QThreadPool::globalInstance(), [path] { return FinderToolTexts::moveToTrash(path); });
    const QString text = co_await trashing;
    co_return llm::JsonValue(text);
}

QCoro::Task<llm::JsonValue> shortcutRun(llm::JsonValue input, llm::ToolCallContext context)
{
    const QString name = SystemTools::extractString(input, QStringLiteral("name")).value_or(QString());
    const ShortcutsFolder folder(ShortcutsFolder::defaultFolder());
    // Only a name the folder lists: "../x" or "/bin/sh" is no shortcut.
    const std::optional<QString> program = folder.executableFor(name);
    // A refused file and an unknown name get different errors: refusalFor gives the reason for a
    // file that is there but not run, and only without one is the shortcut reported as not found.
    if (!program) {
        if (const std::optional<QString> reason = folder.refusalFor(name))
            throw SystemToolError::commandFailed(QStringLiteral("Shortcut '%1' was not run: %2.").arg(name, *reason));
        throw SystemToolError::commandFailed(QStringLiteral("Shortcut not found: %1").arg(name));
    }
    ProcessRunner::Options options;
    options.cancel = context.cancel;
    auto running = ProcessRunner::runCommand(*program, {}, {0}, options);
    const QString output = co_await running;
    co_return llm::JsonValue(FinderToolTexts::shortcutRunText(name, output));
}

// Awaits nothing; it is a coroutine only so that it has the same signature as the other executors
// and can be inserted directly.
QCoro::Task<llm::JsonValue> shortcutList(llm::JsonValue, llm::ToolCallContext)
{
    const ShortcutsFolder folder(ShortcutsFolder::defaultFolder());
    co_return llm::JsonValue(FinderToolTexts::shortcutListText(folder.names(), folder.refused()));
}

} // namespace

void addFinderToolExecutors(ToolExecutors& executors, const ToolHost& host)
{
    // A copy, since the executors outlive the host reference. Each lambda passes it on by value,
    // so a suspended call keeps its own program paths.
    const ToolPrograms programs = host.programs;
    executors.insert(QStringLiteral("finder_search"), [programs](llm::JsonValue input, llm::ToolCallContext context) {
        return finderSearch(programs, std::move(input), std::move(context));
    });
    // The folder is looked up inside the lambda, at each call rather than at registration, so a
    // changed user folder setting can take effect without registering again.
    executors.insert(QStringLiteral("finder_downloads"), [programs](llm::JsonValue, llm::ToolCallContext context) {
        return listFolder(programs.list, FinderToolTexts::downloadsFolder(), QStringLiteral("Downloads folder is empty."),
                          std::move(context));
    });
    executors.insert(QStringLiteral("finder_desktop"), [programs](llm::JsonValue, llm::ToolCallContext context) {
        return listFolder(programs.list, FinderToolTexts::desktopFolder(), QStringLiteral("Desktop is empty."),
                          std::move(context));
    });
    executors.insert(QStringLiteral("finder_reveal"), finderReveal);
    executors.insert(QStringLiteral("finder_trash"), finderTrash);
    executors.insert(QStringLiteral("shortcut_run"), shortcutRun);
    executors.insert(QStringLiteral("shortcut_list"), shortcutList);
}
