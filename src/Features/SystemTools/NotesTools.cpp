/*
 * Registers the five notes tools. An executor takes its arguments out of the JSON input and hands
 * a small function to withNotes, which runs it through blockingWork on the global thread pool and
 * wraps the resulting text as a JSON value. Calls share no store: each builds its own, so the
 * files in the folder are the only state that lasts between them.
 */
#include "Features/SystemTools/BlockingWork.h"
#include "Features/SystemTools/NotesStore.h"
#include "Features/SystemTools/NotesToolTexts.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolExecutors.h"

#include <QThreadPool>

// The notes tools, over the notes folder (<XDG documents>/Notes).

namespace {

// Each call reads the folder where it is now (the user may have moved their
// Documents folder).
template <typename Work>
QCoro::Task<llm::JsonValue> withNotes(Work work)
{
    // `work` is moved into the job, which therefore owns the captured arguments and needs nothing
    // from this coroutine's frame while it runs.
    auto running = blockingWork(QThreadPool::globalInstance(), [work = std::move(work)] {
        NotesStore store(NotesStore::defaultFolder());
        return work(store);
    });
    const QString text = co_await running;
    co_return llm::JsonValue(text);
}

QCoro::Task<llm::JsonValue> notesList(llm::JsonValue input, llm::ToolCallContext)
{
    const auto count = SystemTools::extractInt(input, QStringLiteral("count"));
    // This function is no coroutine itself: it returns the task at once and its locals, `input`
    // included, are gone by the time the work runs. So the argument is extracted first and
    // captured by value.
    return withNotes([count](NotesStore& store) { return NotesToolTexts::list(store, count); });
}

QCoro::Task<llm::JsonValue> notesSearch(llm::JsonValue input, llm::ToolCallContext)
{
    const auto keyword = SystemTools::extractString(input, QStringLiteral("keyword"));
    return withNotes([keyword](NotesStore& store) { return NotesToolTexts::search(store, keyword); });
}

QCoro::Task<llm::JsonValue> notesCreate(llm::JsonValue input, llm::ToolCallContext)
{
    const auto title = SystemTools::extractString(input, QStringLiteral("title"));
    const auto body = SystemTools::extractString(input, QStringLiteral("body"));
    // [=] copies title and body; captured by reference they would dangle once notesCreate has
    // returned.
    return withNotes([=](NotesStore& store) { return NotesToolTexts::create(store, title, body); });
}

QCoro::Task<llm::JsonValue> notesRead(llm::JsonValue input, llm::ToolCallContext)
{
    const auto title = SystemTools::extractString(input, QStringLiteral("title"));
    return withNotes([title](NotesStore& store) { return NotesToolTexts::read(store, title); });
}

QCoro::Task<llm::JsonValue> notesAppend(llm::JsonValue input, llm::ToolCallContext)
{
    const auto title = SystemTools::extractString(input, QStringLiteral("title"));
    const auto text = SystemTools::extractString(input, QStringLiteral("text"));
    // Absent arguments are passed on as they are, since NotesToolTexts picks the defaults.
    return withNotes([=](NotesStore& store) { return NotesToolTexts::append(store, title, text); });
}

} // namespace

void addNotesToolExecutors(ToolExecutors& executors, const ToolHost&)
{
    // Registering touches no file; the folder is first looked up when a tool is called.
    executors.insert(QStringLiteral("notes_list"), notesList);
    executors.insert(QStringLiteral("notes_search"), notesSearch);
    executors.insert(QStringLiteral("notes_create"), notesCreate);
    executors.insert(QStringLiteral("notes_read"), notesRead);
    executors.insert(QStringLiteral("notes_append"), notesAppend);
}
