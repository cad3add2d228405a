// The calendar and reminders tools as the model calls them: through the
// registry's wrapped executors, over a folder of iCalendar files.
#include "CalendarTestSupport.h"

#include "Features/SystemTools/CalendarToolTexts.h"
#include "Features/SystemTools/CalendarTools.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/calendar/stores/VdirCalendarService.h"

#include "Core/Memory/MemoryTrim.h"
#include "support/ResponsivenessProbe.h"
#include "systemtools/SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <memory>
#include <optional>

using systemtoolstest::callToolText;

namespace {

// Gives each test its own temporary folder, a folder store under "data" in it and a manager whose
// settings file lies beside that. The store is handed to CalendarTools and not to the manager, so
// a test can swap it while keeping the same manager.
class CalendarToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs against a folder
        // that was not created.
        ASSERT_TRUE(dir.isValid());
        // The expected texts spell out English dates and 12-hour times such as "11:59 PM", so the
        // machine's own locale must not decide them.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        CalendarTools::useService(std::make_unique<VdirCalendarService>(dir.filePath(QStringLiteral("data"))));
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), {}});
    }
    // The store was set outside the fixture, so it is taken back here, while the temporary folder
    // it points to still exists.
    void TearDown() override { CalendarTools::useService(nullptr); }

    QString call(const QString& name, const QJsonObject& input = {})
    {
        // An unknown name yields a default Tool with no executor; the check below then reports the
        // name.
        const llm::Tool tool = manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
        EXPECT_TRUE(tool.execute) << name.toStdString();
        return callToolText(tool, input);
    }

    // Today, unless the day is about to end: then tomorrow, once it has come.
    static QDate today()
    {
        // A test that starts at 23:59:00 sleeps for about a minute, until the clock wraps to 00:00
        // and the condition turns false. Otherwise the date worked out by the test and the one the
        // tools see could differ, and the 23:59 event created below would have less than 30
        // seconds left before it starts.
        while (QTime::currentTime() > QTime(23, 58, 30))
            QThread::msleep(500);
        return QDate::currentDate();
    }

    // Declared before the manager, so it is destroyed after it: the folder is removed only when
    // the manager is gone.
    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> manager;
};

// gtest prints a std::string readably when a comparison fails.
std::string text(const QString& s)
{
    return s.toStdString();
}

TEST_F(CalendarToolsTest, AnEventCreatedTodayIsListedByTodayUpcomingAndNext)
{
    const QDate day = today();
    const QString date = day.toString(Qt::ISODate);
    // The fraction of the duration is dropped: 23:59 plus 15 minutes is 12:14 AM on the next day,
    // where rounding 15.9 up would give 12:15. The late start also makes the event cross midnight,
    // so its end carries another date than its start.
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"),
                        {{"title", "Stand-up"}, {"date", date}, {"time", "23:59"}, {"duration", 15.9}})),
              "Created event: Stand-up");
    const QString line = QStringLiteral("Stand-up | %1 at 11:59 PM - %2 at 12:14 AM")
                             .arg(QLocale().toString(day, QLocale::LongFormat),
                                  QLocale().toString(day.addDays(1), QLocale::LongFormat));
    EXPECT_EQ(call(QStringLiteral("calendar_today"), {{"reason", "check"}}), line);
    EXPECT_EQ(call(QStringLiteral("calendar_upcoming"), {{"days", "5"}}), line) << "a text is no day count";
    // Zero is a real number and is taken as given, so even today's event falls outside the window;
    // the text "5" above still gave a listing.
    EXPECT_EQ(call(QStringLiteral("calendar_upcoming"), {{"days", 0}}), QStringLiteral("No upcoming events in the next 0 days."));
    EXPECT_EQ(call(QStringLiteral("calendar_next")), line);
}

TEST_F(CalendarToolsTest, BadInputAndAStoreThatCannotBeWrittenAreErrorTexts)
{
    // The refused value is quoted back with the expected form, so the model can correct its call.
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "next Tuesday"}})),
              "Error: Invalid date \"next Tuesday\": use YYYY-MM-DD");
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "2031-03-04"}, {"duration", -1}})),
              "Error: Invalid duration -1: use a positive number of minutes");

    // A plain file stands where the store's folder should be. Creating a folder below a file fails
    // for every user, root included, which removing write permission would not ensure.
    QFile blocker(dir.filePath(QStringLiteral("file-not-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The manager was built before this swap, yet the error below names the new path: the tools
    // use the store that is set at the time of the call.
    CalendarTools::useService(std::make_unique<VdirCalendarService>(blocker.fileName()));
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "2031-03-04"}})),
              "Error: Could not create the folder " + text(blocker.fileName()) + "/Calendars/default");
    // Reading from a store that has no folder counts as having no events; only writing reports an
    // error.
    EXPECT_EQ(text(call(QStringLiteral("calendar_today"))), "No events today.");
}

TEST_F(CalendarToolsTest, RemindersAreCreatedListedAndCompleted)
{
    EXPECT_EQ(text(call(QStringLiteral("reminders_create"), {{"title", "Renew passport"}, {"notes", "Photo first"}})),
              "Created reminder: Renew passport");
    // A list that does not exist is an error and is not created; the listing below shows that no
    // "Tomatoes" was left behind.
    EXPECT_EQ(text(call(QStringLiteral("reminders_create"), {{"title", "Tomatoes"}, {"list", "Garden"}})),
              "Error: Reminder list not found: Garden");
    EXPECT_EQ(text(call(QStringLiteral("reminders_list"), {{"count", true}})), "Renew passport");
    // The name matches regardless of case, and the answer repeats the caller's spelling, not the
    // stored title.
    EXPECT_EQ(text(call(QStringLiteral("reminders_complete"), {{"name", "renew passport"}})),
              "Completed reminder: renew passport");
    EXPECT_EQ(text(call(QStringLiteral("reminders_list"))), "No incomplete reminders.");
    // A completed reminder is no longer found by name, so completing it twice gives an answer of
    // its own and not a second success.
    EXPECT_EQ(text(call(QStringLiteral("reminders_complete"), {{"name", "Renew passport"}})),
              "No reminder found with name: Renew passport");
}

// Calls `tool` and puts its text into `result` when it ends.
QCoro::Task<void> callInto(llm::Tool tool, QJsonObject input, llm::CancelToken cancel,
                           std::shared_ptr<std::optional<QString>> result)
{
    // The parameters are taken by value because the coroutine frame must own them across
    // suspension: the caller passes a temporary QJsonObject, to which a reference would dangle.
    auto calling = tool.execute(input, llm::ToolCallContext{QStringLiteral("call_test"), cancel});
    // The result stays unset until the call has ended, so has_value() tells the waiting test that
    // it is over. A value that is no string still sets it, to an empty text.
    const QJsonValue value = co_await calling;
    *result = value.toString();
}

// CPU time in ms: of the whole process, and of the calling thread.
double cpuMs(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    // User and system time together: 2 s and 500000 µs make 2000 + 500 = 2500 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// An event that recurs every minute, with no end: over 400 days more than
// half a million occurrences. Only the earliest of a listing's limit are
// listed, and the listing says so; the other calendar's events among them
// are kept, later ones are not.
TEST_F(CalendarToolsTest, AnEventEveryMinuteIsListedOnlyUpToTheLimitAndSaysSo)
{
    const QDate day = today();
    const QString calendars = dir.filePath(QStringLiteral("data/Calendars"));
    const QString start = day.toString(QStringLiteral("yyyyMMdd"));
    // Each occurrence lasts 30 seconds, so they do not overlap. The times name no zone and are
    // local, so the first one falls on today's midnight.
    writeIcs(calendars + QStringLiteral("/default"), QStringLiteral("minutely.ics"),
             vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:minutely"),
                        QStringLiteral("SUMMARY:Every minute"), QStringLiteral("DTSTART:%1T000000").arg(start),
                        QStringLiteral("DTEND:%1T000030").arg(start), QStringLiteral("RRULE:FREQ=MINUTELY"),
                        QStringLiteral("END:VEVENT")}));
    // Counted in minutes from today's midnight, the dentist comes at 1440 + 540 = 1980 and the
    // conference at 14400 + 540 = 14940. With one occurrence a minute and a limit of 5000, the
    // first lies inside the listing and the second far beyond it.
    const QString tomorrow = day.addDays(1).toString(QStringLiteral("yyyyMMdd"));
    const QString later = day.addDays(10).toString(QStringLiteral("yyyyMMdd"));
    writeIcs(calendars + QStringLiteral("/work"), QStringLiteral("dentist.ics"),
             vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:dentist"), QStringLiteral("SUMMARY:Dentist"),
                        QStringLiteral("DTSTART:%1T090000").arg(tomorrow), QStringLiteral("DTEND:%1T093000").arg(tomorrow),
                        QStringLiteral("END:VEVENT"), QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:conference"),
                        QStringLiteral("SUMMARY:Conference"), QStringLiteral("DTSTART:%1T090000").arg(later),
                        QStringLiteral("DTEND:%1T170000").arg(later), QStringLiteral("END:VEVENT")}));
    call(QStringLiteral("calendar_today")); // the files read once, as a running Kelm has them

    ResponsivenessProbe probe;
    // Reset after the setup, so the peak read below belongs to the listing and not to writing and
    // first reading the files.
    resetPeakMemory();
    const qint64 before = residentMemory();
    const QString listed = call(QStringLiteral("calendar_upcoming"), {{"days", 400}});
    // The peak is compared, not the memory left at the end, because a full list of occurrences
    // that was built and freed again would not show there.
    const qint64 growth = peakMemory() - before;

    // 400 days hold 576000 occurrences, so this bound would leave some 87 bytes for each if all
    // were collected before cutting.
    EXPECT_LT(growth, 48 * 1024 * 1024) << "peak memory grew by " << growth / (1024 * 1024) << " MiB";

    const QStringList lines = listed.split(QLatin1Char('\n'));
    // One line more than the limit, for the closing note.
    ASSERT_EQ(lines.size(), CalendarToolTexts::maxListedEvents + 1) << text(listed.left(300));
    // The number is written out here while the other checks use maxListedEvents, so a changed
    // limit needs this text changed too.
    EXPECT_EQ(lines.last(), QStringLiteral("…(only the first 5000 events are listed)"));
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Every minute | %1 at 12:00 AM")
                                             .arg(QLocale().toString(day, QLocale::LongFormat))))
        << text(lines.first());
    // The dentist takes one of the places, which leaves one fewer for the minutely event.
    EXPECT_EQ(listed.count(QStringLiteral("Every minute |")), CalendarToolTexts::maxListedEvents - 1);
    EXPECT_EQ(listed.count(QStringLiteral("Dentist |")), 1);
    EXPECT_FALSE(listed.contains(QStringLiteral("Conference"))) << "past the earliest 5000";
    EXPECT_LT(probe.worstCpuMs(), 250) << probe.summary().toStdString();

    // Below the limit nothing is said.
    EXPECT_EQ(text(call(QStringLiteral("calendar_upcoming"), {{"days", 1}})).find("…("), std::string::npos);
}

// A large calendar file on the folder store is read whole only while it is
// digested: what stays held for the session is a small part of what its
// parsed tree took (ten times the file), and its rules still expand after.
TEST_F(CalendarToolsTest, ALargeCalendarFileIsNotHeldWholeForTheSession)
{
    // "Harbour Time" is no system zone name, so its offset can come only from the VTIMEZONE in
    // this file, and has to outlast the parsed text for later listings.
    QByteArray ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//EN\r\n"
                     "BEGIN:VTIMEZONE\r\nTZID:Harbour Time\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
                     "TZOFFSETTO:+0200\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                     "BEGIN:VEVENT\r\nUID:ferry\r\nSUMMARY:Ferry\r\n"
                     "DTSTART;TZID=Harbour Time:20200107T080000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"
                     "END:VEVENT\r\n";
    const QDateTime first(QDate(2020, 1, 1), QTime(10, 0), Qt::UTC);
    for (int n = 0; n < 30000; ++n) {
        // One event every two hours: the last, n = 29999, falls in November 2026. None reaches the
        // days in 2031 that are listed below, so only the ferry may appear.
        const QByteArray at = first.addSecs(qint64(n) * 7200).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        ics += "BEGIN:VEVENT\r\nUID:past-" + QByteArray::number(n) + "@example.com\r\nDTSTAMP:20200101T000000Z\r\n"
               "SUMMARY:Past meeting " + QByteArray::number(n) + "\r\nLOCATION:Room 4\r\n"
               "DESCRIPTION:Notes of the meeting that took place in the past\r\nDTSTART:" + at
               + "\r\nDURATION:PT30M\r\nEND:VEVENT\r\n";
    }
    ics += "END:VCALENDAR\r\n";
    const QString folder = dir.filePath(QStringLiteral("big/Calendars/default"));
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/archive.ics"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ics);
    file.close();
    const qint64 size = ics.size();
    // The test's own copy of the text is released before the first reading, or it would be part of
    // the memory that growth is measured from.
    ics.clear();
    ics.squeeze();

    VdirCalendarService service(dir.filePath(QStringLiteral("big")));
    MemoryTrim::now();
    resetPeakMemory();
    const qint64 before = residentMemory();
    // The ferry leaves at 08:00 at +02:00, which is 06:00 UTC. The expected 7:00 AM therefore
    // holds where local time is one hour ahead of UTC in March.
    EXPECT_EQ(text(CalendarToolTexts::today(service, local(2031, 3, 4))),
              "Ferry | Tuesday, March 4, 2031 at 7:00 AM - Tuesday, March 4, 2031 at 8:00 AM");
    // Both resident readings follow the same trim call, so they are taken under like conditions.
    MemoryTrim::now();
    const qint64 held = residentMemory() - before;
    const qint64 peak = peakMemory() - before;
    EXPECT_LT(held, 4 * size) << "a " << size / 1024 << " KiB file holds " << held / 1024 << " KiB after listing ("
                              << peak / 1024 << " KiB while read)";
    // Read from what was kept.
    EXPECT_EQ(text(CalendarToolTexts::today(service, local(2031, 3, 11))),
              "Ferry | Tuesday, March 11, 2031 at 7:00 AM - Tuesday, March 11, 2031 at 8:00 AM");
}

// A listing that takes long (counted rules, which must be stepped through
// from 1970 minute by minute, in a zone only the file defines) ends when the
// call is stopped, and the next call of the calendar tools does not wait
// behind it.
TEST_F(CalendarToolsTest, StoppingACallEndsItsListingAndTheNextCallAnswers)
{
    QStringList events{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Kelm Test Zone"),
                       QStringLiteral("BEGIN:STANDARD"), QStringLiteral("TZOFFSETFROM:+0100"),
                       QStringLiteral("TZOFFSETTO:+0100"), QStringLiteral("DTSTART:19700101T000000"),
                       QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE")};
    // Counted from 1970, 900000000 minutes last about 1711 years, so none of the 400 rules has run
    // out by today, and each has more than 28 million steps to take before the listed days.
    for (int n = 0; n < 400; ++n)
        events += {QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:old-%1").arg(n),
                   QStringLiteral("SUMMARY:Old %1").arg(n), QStringLiteral("DTSTART;TZID=Kelm Test Zone:19700101T000000"),
                   QStringLiteral("RRULE:FREQ=MINUTELY;COUNT=900000000"), QStringLiteral("END:VEVENT")};
    writeIcs(dir.filePath(QStringLiteral("data/Calendars/default")), QStringLiteral("old.ics"), vcalendar(events));

    // Fetched here and not run through call(), which returns only when the text is there and would
    // leave no moment to stop it.
    const llm::Tool upcoming = manager->activeTools(ToolExecutionPolicy(true, QStringLiteral("calendar_upcoming")))
                                   .value(QStringLiteral("calendar_upcoming"));
    // Passed on by value; cancelling this copy reaches the running call.
    llm::CancelToken stopping;
    const auto result = std::make_shared<std::optional<QString>>();
    auto running = callInto(upcoming, QJsonObject{{"days", 400}}, stopping, result);
    // Stopped once the listing has computed for a while on its own thread.
    const double mainBefore = cpuMs(RUSAGE_THREAD);
    // The waiting test thread uses CPU time too, so its share is subtracted: 900 ms for the
    // process and 550 ms for this thread leave 350 ms of work elsewhere, enough to pass the 300 ms
    // mark.
    const double allBefore = cpuMs(RUSAGE_SELF);
    // A finished result also ends the wait, so a listing that was too quick fails at the next
    // check at once.
    ASSERT_TRUE(systemtoolstest::spinUntil(
        [&] { return result->has_value() || (cpuMs(RUSAGE_SELF) - allBefore) - (cpuMs(RUSAGE_THREAD) - mainBefore) > 300; },
        120000));
    // The message is built only if the check fails, which is when the result holds a text to read.
    ASSERT_FALSE(result->has_value()) << "the listing ended before it was stopped: " << text((*result)->left(200));
    stopping.cancel();
    // Cancelling only asks the listing to end; its error text arrives later, once the coroutine
    // resumes.
    ASSERT_TRUE(systemtoolstest::spinUntil([&] { return result->has_value(); }, 120000));
    EXPECT_EQ(text(**result), "Error: The calendar listing was stopped.");
    // Goes through the same store that the stopped listing was reading, and writes to it.
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "After"}, {"date", "2031-03-04"}})),
              "Created event: After");
}

} // namespace
