/*
 * Runs the calendar and reminder tools against one shared store, on a single background thread. An
 * executor reads its arguments from the JSON input, captures them in a lambda and hands that to a
 * helper, which queues it on the store's thread and awaits the text. The three calendar listings
 * also carry a stop flag tied to the call's cancel token; creating events and all the reminder
 * tools do not. Jobs run one after another, so a slow one delays those queued behind it.
 */
#include "Features/SystemTools/CalendarTools.h"

#include "Core/Paths/KelmPaths.h"
#include "Features/SystemTools/BlockingWork.h"
#include "Features/SystemTools/CalendarToolTexts.h"
#include "Features/SystemTools/FileToolSupport.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolExecutors.h"

#include <QMutex>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace {

// The calendar store of the tools: opened on first use and kept, used on one
// thread of its own (Evolution Data Server's objects and libical are used
// from one thread at a time).
class CalendarAccess {
public:
    // C++ initialises a function-local static once even if several threads arrive together, so all
    // callers get the same store and pool.
    static CalendarAccess& shared()
    {
        // Never destroyed: the store's objects may not outlive the bus
        // connection at exit.
        static CalendarAccess* access = new CalendarAccess;
        return *access;
    }

    QThreadPool* pool() { return &m_pool; }

    // On the pool's thread.
    CalendarService& service()
    {
        // The lock covers the check and the opening, not the use: the reference is used after it
        // is released. The store must therefore not be replaced while a job is working with it. If
        // opening throws, the pointer stays empty and the next call tries again.
        QMutexLocker lock(&m_mutex);
        if (!m_service)
            m_service = openCalendarService(KelmPaths::dataDirectory());
        return *m_service;
    }

    void replace(std::unique_ptr<CalendarService> service)
    {
        QMutexLocker lock(&m_mutex);
        m_service = std::move(service);
    }

private:
    CalendarAccess()
    {
        // One thread makes the pool a queue, which is what keeps two jobs from using the store at
        // once.
        m_pool.setMaxThreadCount(1);
        // A negative timeout keeps the idle thread from expiring, so later jobs run on the same
        // thread that opened the store.
        m_pool.setExpiryTimeout(-1);
    }

    QThreadPool m_pool;
    QMutex m_mutex;
    std::unique_ptr<CalendarService> m_service;
};

// Queues the work and wraps its text as a JSON string. Exceptions from the work reach the awaiting
// caller as SystemToolError, through blockingWork.
template <typename Work>
QCoro::Task<llm::JsonValue> withCalendar(Work work)
{
    CalendarAccess& access = CalendarAccess::shared();
    // The store is fetched inside the lambda, so opening it also happens on the pool's thread and
    // does not block the caller. Capturing the access object by reference is sound because it is
    // never destroyed.
    auto running = blockingWork(access.pool(), [work = std::move(work), &access] { return work(access.service()); });
    const QString text = co_await running;
    co_return llm::JsonValue(text);
}

// A listing on the calendar's thread that ends when the call is stopped:
// the call's cancel token sets the flag the listing looks at as it expands,
// so the next call does not wait behind it.
template <typename Work>
QCoro::Task<llm::JsonValue> listingWithCalendar(llm::CancelToken cancel, Work work)
{
    // This local lives in the coroutine's frame until the await below is over. Returning the inner
    // task directly would end it at once, while the listing is still running.
    const FileToolSupport::StopOnCancel stopOnCancel(cancel);
    auto running = withCalendar(
        [work = std::move(work), stop = stopOnCancel.flag()](CalendarService& s) { return work(s, stop.get()); });
    const llm::JsonValue result = co_await running;
    co_return result;
}

QCoro::Task<llm::JsonValue> calendarToday(llm::JsonValue, llm::ToolCallContext context)
{
    return listingWithCalendar(std::move(context.cancel), [](CalendarService& s, const std::atomic<bool>* stop) {
        // The time is read when the job runs, not when it is queued, so a call that waited behind
        // another still uses the current day.
        return CalendarToolTexts::today(s, QDateTime::currentDateTime(), stop);
    });
}

QCoro::Task<llm::JsonValue> calendarUpcoming(llm::JsonValue input, llm::ToolCallContext context)
{
    // Arguments are read before the job is queued, and the lambda holds its own copies. An absent
    // value stays absent, and the default is chosen in CalendarToolTexts.
    const std::optional<qint64> days = SystemTools::extractInt(input, QStringLiteral("days"));
    return listingWithCalendar(std::move(context.cancel), [days](CalendarService& s, const std::atomic<bool>* stop) {
        return CalendarToolTexts::upcoming(s, days, QDateTime::currentDateTime(), stop);
    });
}

QCoro::Task<llm::JsonValue> calendarNext(llm::JsonValue, llm::ToolCallContext context)
{
    return listingWithCalendar(std::move(context.cancel), [](CalendarService& s, const std::atomic<bool>* stop) {
        return CalendarToolTexts::next(s, QDateTime::currentDateTime(), stop);
    });
}

QCoro::Task<llm::JsonValue> calendarCreate(llm::JsonValue input, llm::ToolCallContext)
{
    const auto title = SystemTools::extractString(input, QStringLiteral("title"));
    const auto date = SystemTools::extractString(input, QStringLiteral("date"));
    const auto time = SystemTools::extractString(input, QStringLiteral("time"));
    const auto duration = SystemTools::extractInt(input, QStringLiteral("duration"));
    // Captured by copy because this function returns its task while the work may still be waiting.
    // The context is unused: once queued, a creation is not stopped by a cancel.
    return withCalendar([=](CalendarService& s) { return CalendarToolTexts::createEvent(s, title, date, time, duration); });
}

QCoro::Task<llm::JsonValue> remindersList(llm::JsonValue input, llm::ToolCallContext)
{
    const auto count = SystemTools::extractInt(input, QStringLiteral("count"));
    return withCalendar([count](CalendarService& s) { return CalendarToolTexts::listReminders(s, count); });
}

QCoro::Task<llm::JsonValue> remindersCreate(llm::JsonValue input, llm::ToolCallContext)
{
    const auto title = SystemTools::extractString(input, QStringLiteral("title"));
    const auto notes = SystemTools::extractString(input, QStringLiteral("notes"));
    const auto list = SystemTools::extractString(input, QStringLiteral("list"));
    return withCalendar([=](CalendarService& s) { return CalendarToolTexts::createReminder(s, title, notes, list); });
}

QCoro::Task<llm::JsonValue> remindersComplete(llm::JsonValue input, llm::ToolCallContext)
{
    const auto name = SystemTools::extractString(input, QStringLiteral("name"));
    return withCalendar([name](CalendarService& s) { return CalendarToolTexts::completeReminder(s, name); });
}

} // namespace

// The previous store is destroyed on the calling thread. Passing null empties the slot, and the
// next job then opens the regular store.
void CalendarTools::useService(std::unique_ptr<CalendarService> service)
{
    CalendarAccess::shared().replace(std::move(service));
}

void addCalendarToolExecutors(ToolExecutors& executors, const ToolHost&)
{
    // The keys are the names under which the tools are called, so each must match the tool's
    // declared name exactly.
    executors.insert(QStringLiteral("calendar_today"), calendarToday);
    executors.insert(QStringLiteral("calendar_upcoming"), calendarUpcoming);
    executors.insert(QStringLiteral("calendar_next"), calendarNext);
    executors.insert(QStringLiteral("calendar_create"), calendarCreate);
    executors.insert(QStringLiteral("reminders_list"), remindersList);
    executors.insert(QStringLiteral("reminders_create"), remindersCreate);
    executors.insert(QStringLiteral("reminders_complete"), remindersComplete);
}
