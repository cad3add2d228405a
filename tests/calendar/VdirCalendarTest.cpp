// The calendar and reminder tools over a folder of iCalendar files.
#include "CalendarTestSupport.h"

#include "Features/SystemTools/CalendarToolTexts.h"
#include "platform/calendar/stores/VdirCalendarService.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

namespace {

// Each test works through two routes into one private folder: it places .ics files there itself or
// lets CalendarToolTexts write them through the service, then compares the text the tools return,
// or the raw file. GoogleTest builds a new fixture object for each test, so no events or reminders
// carry over from one to the next. The moments passed as "now" are fixed, so the listings don't
// depend on the day the tests run.
class VdirCalendarTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with an unusable
    // folder. The folder must exist before the service is given its path.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Weekday, month and AM/PM texts in the expected lines are US English. The default locale
        // is process-wide, so it is set explicitly instead of being taken from the machine running
        // the tests.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        service = std::make_unique<VdirCalendarService>(dir.path());
    }

    // Only builds the path and creates nothing, which lets a test ask afterwards whether a tool
    // call made the folder. The name is that of the folder, which can differ from the name a
    // calendar is shown under.
    QString calendarFolder(const QString& name = QStringLiteral("default")) const
    {
        return dir.path() + QStringLiteral("/Calendars/") + name;
    }
    QString listFolder(const QString& name = QStringLiteral("default")) const
    {
        return dir.path() + QStringLiteral("/Reminders/") + name;
    }

    // Declared before the service so that it is destroyed after it: members go in reverse order,
    // and the directory is deleted from disk when this object goes.
    QTemporaryDir dir;
    std::unique_ptr<VdirCalendarService> service;
};

// Lets a QString be compared with a plain literal and printed readably by GoogleTest when the
// comparison fails.
std::string text(const QString& s)
{
    return s.toStdString();
}

TEST_F(VdirCalendarTest, CreatedEventIsListedTodayAndUpcomingInTheResultLineFormat)
{
    // The end is worked out from the start and the minutes: 09:30 plus 45 gives the 10:15 expected
    // below.
    EXPECT_EQ(text(CalendarToolTexts::createEvent(*service, QStringLiteral("Team sync"), QStringLiteral("2031-03-04"),
                                              QStringLiteral("09:30"), 45)),
              "Created event: Team sync");
    const std::string line = "Team sync | Tuesday, March 4, 2031 at 9:30 AM - Tuesday, March 4, 2031 at 10:15 AM";
    EXPECT_EQ(text(CalendarToolTexts::today(*service, local(2031, 3, 4, 8))), line);
    // Two days counted from 23:00 on March 3 are the calendar days March 3 and 4, so an event ten
    // and a half hours ahead is inside. The late hour shows that the rest of the current day uses
    // up one whole day of the count.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(*service, 2, local(2031, 3, 3, 23))), line);
    EXPECT_EQ(text(CalendarToolTexts::today(*service, local(2031, 3, 5, 8))), "No events today.");

    // Another vdir reader sees a plain event in UTC.
    const QStringList files = QDir(calendarFolder()).entryList({QStringLiteral("*.ics")});
    // Fatal, because files.first() below needs an entry. It also shows that one created event
    // makes exactly one file.
    ASSERT_EQ(files.size(), 1);
    const QString ics = fileText(calendarFolder() + QLatin1Char('/') + files.first());
    // 09:30 in Berlin is 08:30 UTC in early March, when the offset is still one hour.
    EXPECT_TRUE(ics.contains(QStringLiteral("DTSTART:20310304T083000Z"))) << text(ics);
    EXPECT_TRUE(ics.contains(QStringLiteral("SUMMARY:Team sync")));
    // Chopping the four characters of ".ics" leaves the base name of the file, which has to appear
    // right after "UID:" inside it.
    EXPECT_TRUE(ics.contains(QStringLiteral("UID:") + files.first().chopped(4)));
}

TEST_F(VdirCalendarTest, CreateDefaultsToNineOClockForAnHourAndKeepsTheTitleAsTyped)
{
    const QString title = QStringLiteral("Say \"hi\" \\ wave");
    // Neither a time nor a duration is given, so the defaults apply: 09:00 and 60 minutes, which
    // the listing below shows as 9:00 to 10:00.
    EXPECT_EQ(CalendarToolTexts::createEvent(*service, title, QStringLiteral("2031-03-04"), std::nullopt, std::nullopt),
              QStringLiteral("Created event: ") + title);
    EXPECT_EQ(CalendarToolTexts::today(*service, local(2031, 3, 4)),
              title + QStringLiteral(" | Tuesday, March 4, 2031 at 9:00 AM - Tuesday, March 4, 2031 at 10:00 AM"));
}

TEST_F(VdirCalendarTest, CreateRefusesWhatCannotMakeAnEventAndWritesNothing)
{
    // An empty optional stands for an argument the caller left out, which is different from one
    // that was given with a bad value.
    struct Case {
        std::optional<QString> date;
        std::optional<QString> time;
        std::optional<qint64> duration;
        const char* error;
    };
    // Each row has one thing wrong, so the message can only come from that argument. February 30
    // and 25:00 have the right shape but don't exist, so checking the pattern alone would let them
    // through. A missing date is reported like an empty one, while a missing time or duration is
    // fine because those have defaults. Zero minutes is refused along with negative numbers.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Invalid date \"\": use YYYY-MM-DD"},
        {QStringLiteral("04/03/2031"), std::nullopt, std::nullopt, "Invalid date \"04/03/2031\": use YYYY-MM-DD"},
        {QStringLiteral("2031-02-30"), std::nullopt, std::nullopt, "Invalid date \"2031-02-30\": use YYYY-MM-DD"},
        {QStringLiteral("2031-03-04"), QStringLiteral("9am"), std::nullopt, "Invalid time \"9am\": use HH:MM (24-hour)"},
        {QStringLiteral("2031-03-04"), QStringLiteral("25:00"), std::nullopt,
         "Invalid time \"25:00\": use HH:MM (24-hour)"},
        {QStringLiteral("2031-03-04"), std::nullopt, 0, "Invalid duration 0: use a positive number of minutes"},
        {QStringLiteral("2031-03-04"), std::nullopt, -30, "Invalid duration -30: use a positive number of minutes"},
    };
    for (const Case& c : cases) {
        // Without the failure after the call, a call that returned normally would pass unnoticed.
        // It is not fatal, so the remaining rows still run.
        try {
            CalendarToolTexts::createEvent(*service, QStringLiteral("x"), c.date, c.time, c.duration);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const CalendarServiceError& error) {
            EXPECT_EQ(text(error.description()), c.error);
        }
    }
    // The folder starts out absent, so this shows that arguments are checked before anything is
    // created on disk.
    EXPECT_FALSE(QDir(calendarFolder()).exists());
}

TEST_F(VdirCalendarTest, AHugeDurationIsCappedAtTenYears)
{
    // The largest 64-bit number of minutes would overflow once turned into seconds, so the cap has
    // to be applied before that arithmetic.
    CalendarToolTexts::createEvent(*service, QStringLiteral("Forever"), QStringLiteral("2031-03-04"),
                               QStringLiteral("10:00"), std::numeric_limits<qint64>::max());
    // The cap is 3,660 days, not ten calendar years. March 4, 2031 to March 4, 2041 is 3,653 days
    // with the leap days of 2032, 2036 and 2040, and the remaining seven lead to March 11. Both
    // ends are in winter time, so the clock still says 10:00.
    EXPECT_EQ(text(CalendarToolTexts::today(*service, local(2031, 3, 4))),
              "Forever | Tuesday, March 4, 2031 at 10:00 AM - Monday, March 11, 2041 at 10:00 AM");
}

TEST_F(VdirCalendarTest, DayCountsAreDefaultedClampedAndCountFromLocalMidnight)
{
    // Start and end are the same moment: an event without length must still be listed. The summary
    // is the one-word UID, so that names() below can recover it from the start of a line.
    auto event = [](const QString& uid, const QString& start) {
        return vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:") + uid,
                          QStringLiteral("SUMMARY:") + uid, QStringLiteral("DTSTART:") + start,
                          QStringLiteral("DTEND:") + start, QStringLiteral("END:VEVENT")});
    };
    // Local (Berlin) times written in UTC: 06:00 local on Mar 4, then the
    // first minute of Mar 6 and of Mar 7, and events years away.
    writeIcs(calendarFolder(), QStringLiteral("early.ics"), event(QStringLiteral("early"), "20310304T050000Z"));
    writeIcs(calendarFolder(), QStringLiteral("day3.ics"), event(QStringLiteral("day3"), "20310305T230000Z"));
    writeIcs(calendarFolder(), QStringLiteral("day4.ics"), event(QStringLiteral("day4"), "20310306T230000Z"));
    // 3,660 days from midnight on March 4, 2031 end at midnight on March 11, 2041. The event in
    // 2039 lies before that and the one on April 20, 2041 after it, so the pair shows where the
    // cap falls.
    writeIcs(calendarFolder(), QStringLiteral("far.ics"), event(QStringLiteral("far"), "20390521T100000Z"));
    writeIcs(calendarFolder(), QStringLiteral("beyond.ics"), event(QStringLiteral("beyond"), "20410420T100000Z"));

    // Later in the day than "early" at 06:00, so a window that began at the current time would
    // lose that event.
    const QDateTime noon = local(2031, 3, 4, 12);
    // Reduces a listing to the first word of each line, in the order listed. It is meant for
    // results with events: a "No upcoming events" text would come back as "No".
    auto names = [&](std::optional<qint64> days) {
        const QString result = CalendarToolTexts::upcoming(*service, days, noon);
        QStringList found;
        for (const QString& line : result.split(QLatin1Char('\n')))
            found.append(line.section(QLatin1Char(' '), 0, 0));
        return found.join(QLatin1Char(',')).toStdString();
    };
    EXPECT_EQ(names(std::nullopt), "early,day3"); // three days: Mar 4, 5 and 6
    EXPECT_EQ(names(1), "early");                 // earlier today still counts
    // The fourth day is March 7, and "day4" starts in its first minute. Three days end at that
    // same midnight and leave it out, so the end of the window is exclusive.
    EXPECT_EQ(names(4), "early,day3,day4");
    EXPECT_EQ(names(1000000), "early,day3,day4,far"); // capped at 3,660 days
    // Nothing in the window: the answer names the days looked through.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(*service, 0, noon)), "No upcoming events in the next 0 days.");
    // A count below one gives an empty window but is printed as it was given. Only large counts
    // are changed in the text, as the last check here shows with 1000000 turning into 3660.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(*service, -5, noon)), "No upcoming events in the next -5 days.");
    // A count that was left out is printed as the default of three.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(*service, std::nullopt, local(2031, 4, 1))),
              "No upcoming events in the next 3 days.");
    // The start lies after the last of the five events, so even the longest window finds nothing.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(*service, 1000000, local(2041, 5, 1))),
              "No upcoming events in the next 3660 days.");
}

// Recurring events are expanded inside the window, in the event's own zone.
TEST_F(VdirCalendarTest, RecurringEventsShowEachOccurrenceInTheWindow)
{
    // The event lines go between the calendar's own header and footer, and "now" with the day
    // count sets the window. The name is only there to tell the rows apart when one fails.
    struct Case {
        const char* name;
        QStringList event;
        QDateTime now;
        int days;
        const char* expected;
    };
    // A Tuesday series begun in 2029. Twenty-one days from March 17 hold the Tuesdays March 18,
    // March 25 and April 1. The EXDATE removes the first. The second VEVENT has the same UID, and
    // its RECURRENCE-ID names the original start on March 25, so it replaces that occurrence and
    // doesn't add one. Clocks change on March 30, yet April 1 stays at 9:00: the rule repeats the
    // Berlin wall time, not the UTC moment.
    const QStringList weekly = berlinZone() + QStringList{
        QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:standup"), QStringLiteral("SUMMARY:Standup"),
        QStringLiteral("DTSTART;TZID=Europe/Berlin:20290102T090000"),
        QStringLiteral("DTEND;TZID=Europe/Berlin:20290102T091500"), QStringLiteral("RRULE:FREQ=WEEKLY;BYDAY=TU"),
        QStringLiteral("EXDATE;TZID=Europe/Berlin:20310318T090000"), QStringLiteral("END:VEVENT"),
        // One occurrence moved to the afternoon.
        QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:standup"), QStringLiteral("SUMMARY:Standup (moved)"),
        QStringLiteral("RECURRENCE-ID;TZID=Europe/Berlin:20310325T090000"),
        QStringLiteral("DTSTART;TZID=Europe/Berlin:20310325T140000"),
        QStringLiteral("DTEND;TZID=Europe/Berlin:20310325T141500"), QStringLiteral("END:VEVENT")};
    // COUNT=3 from March 30 covers March 30, 31 and April 1. The first lies before the window but
    // uses up one of the three, so nothing appears on April 2. UNTIL is inclusive, so the rent of
    // April 1 is still listed. In the window March 4 to 6, the daily series loses the 4th to the
    // cancellation and the 5th to the move to March 10, leaving the 6th. Floating times are read
    // as local time, and the RDATE occurrence takes its one-hour length from DTSTART and DTEND.
    const Case cases[] = {
        {"weekly across a clock change, with an exception and a moved occurrence", weekly, local(2031, 3, 17, 8), 21,
         "Standup (moved) | Tuesday, March 25, 2031 at 2:00 PM - Tuesday, March 25, 2031 at 2:15 PM\n"
         "Standup | Tuesday, April 1, 2031 at 9:00 AM - Tuesday, April 1, 2031 at 9:15 AM"},
        {"daily with a count",
         {QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:d"), QStringLiteral("SUMMARY:Pill"),
          QStringLiteral("DTSTART:20310330T060000Z"), QStringLiteral("DURATION:PT5M"),
          QStringLiteral("RRULE:FREQ=DAILY;COUNT=3"), QStringLiteral("END:VEVENT")},
         local(2031, 3, 31), 7,
         "Pill | Monday, March 31, 2031 at 8:00 AM - Monday, March 31, 2031 at 8:05 AM\n"
         "Pill | Tuesday, April 1, 2031 at 8:00 AM - Tuesday, April 1, 2031 at 8:05 AM"},
        {"monthly all-day until a date, from local midnight",
         {QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:m"), QStringLiteral("SUMMARY:Rent"),
          QStringLiteral("DTSTART;VALUE=DATE:20300101"), QStringLiteral("DTEND;VALUE=DATE:20300102"),
          QStringLiteral("RRULE:FREQ=MONTHLY;UNTIL=20310401"), QStringLiteral("END:VEVENT")},
         local(2031, 3, 1, 0, 0), 45,
         "Rent | Saturday, March 1, 2031 at 12:00 AM - Sunday, March 2, 2031 at 12:00 AM\n"
         "Rent | Tuesday, April 1, 2031 at 12:00 AM - Wednesday, April 2, 2031 at 12:00 AM"},
        {"daily with a cancelled occurrence and one moved out of the window",
         {QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:daily"), QStringLiteral("SUMMARY:Standup"),
          QStringLiteral("DTSTART:20310301T080000Z"), QStringLiteral("DURATION:PT15M"),
          QStringLiteral("RRULE:FREQ=DAILY"), QStringLiteral("END:VEVENT"),
          QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:daily"), QStringLiteral("SUMMARY:Standup"),
          QStringLiteral("RECURRENCE-ID:20310304T080000Z"), QStringLiteral("STATUS:CANCELLED"),
          QStringLiteral("DTSTART:20310304T080000Z"), QStringLiteral("DURATION:PT15M"), QStringLiteral("END:VEVENT"),
          QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:daily"), QStringLiteral("SUMMARY:Standup"),
          QStringLiteral("RECURRENCE-ID:20310305T080000Z"), QStringLiteral("DTSTART:20310310T130000Z"),
          QStringLiteral("DURATION:PT15M"), QStringLiteral("END:VEVENT")},
         local(2031, 3, 4), 3,
         "Standup | Thursday, March 6, 2031 at 9:00 AM - Thursday, March 6, 2031 at 9:15 AM"},
        {"floating time with extra dates",
         {QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:f"), QStringLiteral("SUMMARY:Yoga"),
          QStringLiteral("DTSTART:20310303T180000"), QStringLiteral("DTEND:20310303T190000"),
          QStringLiteral("RDATE:20310305T070000"), QStringLiteral("END:VEVENT")},
         local(2031, 3, 3), 3,
         "Yoga | Monday, March 3, 2031 at 6:00 PM - Monday, March 3, 2031 at 7:00 PM\n"
         "Yoga | Wednesday, March 5, 2031 at 7:00 AM - Wednesday, March 5, 2031 at 8:00 AM"},
    };
    for (const Case& c : cases) {
        // A root for each row keeps the events of earlier rows out of this listing. The service is
        // declared after it and so goes away before the folder is deleted.
        QTemporaryDir root;
        VdirCalendarService own(root.path());
        writeIcs(root.path() + QStringLiteral("/Calendars/default"), QStringLiteral("e.ics"), vcalendar(c.event));
        EXPECT_EQ(text(CalendarToolTexts::upcoming(own, c.days, c.now)), c.expected) << c.name;
    }
}

TEST_F(VdirCalendarTest, ZonesAreReadFromTheirNameOrTheFilesOwnDefinition)
{
    // "Office Time" is known only from the VTIMEZONE in the file: 12:30 at +05:30 is 07:00 UTC, or
    // 08:00 in Berlin. The New York event has no definition here, so the zone must be found from
    // the end of its path-like name: 09:00 there is 14:00 UTC, or 15:00 in Berlin. On March 4
    // neither New York nor Berlin has changed its clocks yet.
    writeIcs(calendarFolder(), QStringLiteral("z.ics"),
             vcalendar({QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Office Time"),
                        QStringLiteral("BEGIN:STANDARD"), QStringLiteral("TZOFFSETFROM:+0530"),
                        QStringLiteral("TZOFFSETTO:+0530"), QStringLiteral("DTSTART:19700101T000000"),
                        QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE"),
                        QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:a"), QStringLiteral("SUMMARY:Delhi call"),
                        QStringLiteral("DTSTART;TZID=Office Time:20310304T123000"),
                        QStringLiteral("DTEND;TZID=Office Time:20310304T130000"), QStringLiteral("END:VEVENT"),
                        QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:b"), QStringLiteral("SUMMARY:NY call"),
                        QStringLiteral("DTSTART;TZID=/freeassociation.sourceforge.net/America/New_York:"
                                       "20310304T090000"),
                        QStringLiteral("DURATION:PT30M"), QStringLiteral("END:VEVENT")}));
    // A one-word name that Qt would take as a zone of its own (offset 0):
    // the file's definition is the zone meant.
    writeIcs(calendarFolder(), QStringLiteral("eastern.ics"),
             vcalendar({QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Eastern"),
                        QStringLiteral("BEGIN:STANDARD"), QStringLiteral("TZOFFSETFROM:-0500"),
                        QStringLiteral("TZOFFSETTO:-0500"), QStringLiteral("DTSTART:19700101T000000"),
                        QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE"),
                        QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:c"), QStringLiteral("SUMMARY:Boston call"),
                        QStringLiteral("DTSTART;TZID=Eastern:20310304T100000"),
                        QStringLiteral("DTEND;TZID=Eastern:20310304T110000"), QStringLiteral("END:VEVENT")}));
    // With the file's offset of -05:00, 10:00 is 15:00 UTC and so 16:00 in Berlin; read at offset
    // 0 it would be listed at 11:00 AM. The three lines are in order of start time, although
    // eastern.ics comes before z.ics by name.
    EXPECT_EQ(text(CalendarToolTexts::today(*service, local(2031, 3, 4))),
              "Delhi call | Tuesday, March 4, 2031 at 8:00 AM - Tuesday, March 4, 2031 at 8:30 AM\n"
              "NY call | Tuesday, March 4, 2031 at 3:00 PM - Tuesday, March 4, 2031 at 3:30 PM\n"
              "Boston call | Tuesday, March 4, 2031 at 4:00 PM - Tuesday, March 4, 2031 at 5:00 PM");
}

// Rules that began long ago, in a zone only the file defines: an open one is
// listed wherever the window lies, and one that can't be worked out that far
// (counted from its start, past the expansion's steps) is named, not
// silently left out.
TEST_F(VdirCalendarTest, OldRulesInAZoneOnlyTheFileDefinesAreListedOrNamedAsIncomplete)
{
    // One fixed offset and no daylight part, so the local hour of an occurrence never shifts and
    // the expected times can be worked out by hand.
    const QStringList zone{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Plant Time"),
                           QStringLiteral("BEGIN:STANDARD"), QStringLiteral("TZOFFSETFROM:+0300"),
                           QStringLiteral("TZOFFSETTO:+0300"), QStringLiteral("DTSTART:19700101T000000"),
                           QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE")};
    // Both series start at 00:10 on January 1, 2000 and differ only in summary and rule, so the
    // different results below come from COUNT alone.
    const auto hourly = [&](const char* summary, const char* rule) {
        return vcalendar(zone + QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:") + QLatin1String(summary),
                                            QStringLiteral("SUMMARY:") + QLatin1String(summary),
                                            QStringLiteral("DTSTART;TZID=Plant Time:20000101T001000"),
                                            QStringLiteral("DURATION:PT5M"), QStringLiteral("RRULE:") + QLatin1String(rule),
                                            QStringLiteral("END:VEVENT")});
    };
    // Some 273,000 hourly occurrences lie between the start in 2000 and the day asked for. An open
    // rule doesn't need them counted, so the expansion can begin near the window; stepping through
    // from the start could give up before it got there.
    writeIcs(calendarFolder(), QStringLiteral("open.ics"), hourly("Meter reading", "FREQ=HOURLY"));
    const QStringList lines = CalendarToolTexts::today(*service, local(2031, 3, 4)).split(QLatin1Char('\n'));
    // One line for each hour of the day. Only the first 300 characters are printed on failure,
    // because a wrong expansion could produce a very long listing.
    ASSERT_EQ(lines.size(), 24) << text(lines.join(QLatin1Char('\n')).left(300));
    // Ten past each hour at +03:00 is ten past each hour in Berlin too.
    EXPECT_EQ(text(lines.first()), "Meter reading | Tuesday, March 4, 2031 at 12:10 AM - Tuesday, March 4, 2031 at 12:15 AM");
    // Together with the first line and the count of 24, this pins both ends of the day: nothing
    // slips in from the neighbouring days.
    EXPECT_EQ(text(lines.last()), "Meter reading | Tuesday, March 4, 2031 at 11:10 PM - Tuesday, March 4, 2031 at 11:15 PM");

    // A second root keeps the open series out of the result, which would otherwise hide the "No
    // events today." part.
    QTemporaryDir other;
    VdirCalendarService counted(other.path());
    // 900,000 hours are 37,500 days, more than a hundred years, so this series is still running in
    // 2031 and does have occurrences on the day asked for. Finding them would mean counting on
    // from 2000.
    writeIcs(other.path() + QStringLiteral("/Calendars/default"), QStringLiteral("counted.ics"),
             hourly("Pump check", "FREQ=HOURLY;COUNT=900000"));
    // The note comes on a line of its own after the usual text for an empty day. Without it, the
    // answer would claim a free day that the file doesn't support. It names the event by its
    // summary so the reader knows which one to look up.
    EXPECT_EQ(text(CalendarToolTexts::today(counted, local(2031, 3, 4))),
              "No events today.\n"
              "…(the repeats of \"Pump check\" could not all be worked out: some of its occurrences may be missing)");
}

TEST_F(VdirCalendarTest, CalendarsAreListedDefaultFirstThenByNameAndBrokenFilesAreSkipped)
{
    // The events have neither DTEND nor DURATION: a start alone is enough for an event to be
    // listed.
    auto event = [](const char* summary, const char* start) {
        return vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:") + QLatin1String(summary),
                          QStringLiteral("SUMMARY:") + QLatin1String(summary),
                          QStringLiteral("DTSTART:") + QLatin1String(start), QStringLiteral("END:VEVENT")});
    };
    // Folder names and the names passed as the last argument sort in opposite ways. By folder,
    // "aa" with Gym would precede "zz" with Work; the expected order has Work first, which follows
    // the given names.
    writeIcs(calendarFolder(QStringLiteral("zz")), QStringLiteral("a.ics"), event("Work", "20310304T070000Z"),
             QStringLiteral("Anna's work"));
    writeIcs(calendarFolder(QStringLiteral("aa")), QStringLiteral("a.ics"), event("Gym", "20310304T060000Z"),
             QStringLiteral("Sport"));
    // The default calendar leads although its second event, at 20:00 UTC, is the latest of the
    // day. The listing is grouped by calendar and sorted by start only inside each group, so Late
    // comes before Work at 07:00.
    writeIcs(calendarFolder(), QStringLiteral("b.ics"), event("Late", "20310304T200000Z"));
    writeIcs(calendarFolder(), QStringLiteral("a.ics"), event("Early", "20310304T050000Z"));
    // The unreadable file must not stop the listing of its neighbours. The text file holds a
    // perfectly good event, so only its extension can be what keeps it out.
    writeIcs(calendarFolder(), QStringLiteral("broken.ics"), QStringLiteral("this is not a calendar\n"));
    writeIcs(calendarFolder(), QStringLiteral("notes.txt"), event("Ignored", "20310304T050000Z"));

    QStringList summaries;
    // Keeps the part before the first separator, the summary, so that the check is about order and
    // not about times.
    for (const QString& line : CalendarToolTexts::today(*service, local(2031, 3, 4)).split(QLatin1Char('\n')))
        summaries.append(line.section(QStringLiteral(" | "), 0, 0));
    EXPECT_EQ(summaries.join(QLatin1Char(',')).toStdString(), "Early,Late,Work,Gym");
}

TEST_F(VdirCalendarTest, ChangedAddedAndRemovedFilesAreSeenOnTheNextListing)
{
    // The UID is the same for each event made here, including the one put in a second file later
    // on.
    auto event = [](const char* summary, const char* start) {
        return vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:x"),
                          QStringLiteral("SUMMARY:") + QLatin1String(summary),
                          QStringLiteral("DTSTART:") + QLatin1String(start), QStringLiteral("END:VEVENT")});
    };
    writeIcs(calendarFolder(), QStringLiteral("x.ics"), event("Before", "20310304T050000Z"));
    const QDateTime day = local(2031, 3, 4);
    // This first listing matters for what follows: the service has now read the file once, so a
    // later answer based on what it read then would still say "Before".
    EXPECT_TRUE(CalendarToolTexts::today(*service, day).startsWith(QStringLiteral("Before |")));

    // Same size, same second: an editor that rewrites the file in place.
    writeIcs(calendarFolder(), QStringLiteral("x.ics"), event("Afters", "20310304T050000Z"));
    // "Before" and "Afters" both have six letters, so the file's length gives no hint of the
    // change. Size and a time in whole seconds are not enough to decide that a file is unchanged.
    EXPECT_TRUE(CalendarToolTexts::today(*service, day).startsWith(QStringLiteral("Afters |")));

    writeIcs(calendarFolder(), QStringLiteral("y.ics"), event("Added", "20310304T040000Z"));
    // One line break means two lines. The files share a UID, yet both events are listed: the same
    // UID in another file neither replaces nor hides the first.
    EXPECT_EQ(CalendarToolTexts::today(*service, day).count(QLatin1Char('\n')), 1);

    QFile::remove(calendarFolder() + QStringLiteral("/x.ics"));
    QFile::remove(calendarFolder() + QStringLiteral("/y.ics"));
    // The folder still exists but is empty now, and events read earlier must be gone with their
    // files.
    EXPECT_EQ(text(CalendarToolTexts::today(*service, day)), "No events today.");
}

TEST_F(VdirCalendarTest, NextIsTheEarliestEventStartingFromNowWithinThirtyDays)
{
    // Each event lasts an hour, so one that has begun can still be running at the moment asked
    // about.
    auto event = [](const char* summary, const char* start) {
        return vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:") + QLatin1String(summary),
                          QStringLiteral("SUMMARY:") + QLatin1String(summary),
                          QStringLiteral("DTSTART:") + QLatin1String(start), QStringLiteral("DURATION:PT1H"),
                          QStringLiteral("END:VEVENT")});
    };
    writeIcs(calendarFolder(), QStringLiteral("a.ics"), event("Started", "20310304T080000Z"));
    writeIcs(calendarFolder(), QStringLiteral("b.ics"), event("Lunch", "20310304T110000Z"));
    writeIcs(calendarFolder(), QStringLiteral("c.ics"), event("Later", "20310306T110000Z"));
    writeIcs(calendarFolder(QStringLiteral("other")), QStringLiteral("d.ics"), event("Same time", "20310304T110000Z"));

    // 09:30 local: "Started" began at 09:00 and is passed over; of the two
    // at noon, the default calendar's comes first.
    EXPECT_EQ(text(CalendarToolTexts::next(*service, local(2031, 3, 4, 9, 30))),
              "Lunch | Tuesday, March 4, 2031 at 12:00 PM - Tuesday, March 4, 2031 at 1:00 PM");
    // "Later" started at 12:00 local and ends at this very moment. Only the start counts, so it is
    // over for this purpose and nothing follows it.
    EXPECT_EQ(text(CalendarToolTexts::next(*service, local(2031, 3, 6, 13))), "No upcoming events.");
    // Thirty days from February 1 reach March 3, and the first event is on March 4, so it is
    // missed by one day.
    EXPECT_EQ(text(CalendarToolTexts::next(*service, local(2031, 2, 1))), "No upcoming events."); // more than 30 days ahead
}

TEST_F(VdirCalendarTest, RemindersAreCreatedListedOldestFirstAndCompletedByName)
{
    // Asked before a Reminders folder exists: that is an empty list, not an error.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)), "No incomplete reminders.");
    EXPECT_EQ(text(CalendarToolTexts::createReminder(*service, QStringLiteral("Buy milk"), QStringLiteral("2 litres"),
                                                 std::nullopt)),
              "Created reminder: Buy milk");
    // Written after "Buy milk" but carrying a CREATED date in 2020, so it has to move to the
    // front. Its due date has no time and is shown as midnight at the start of that day.
    writeIcs(listFolder(), QStringLiteral("old.ics"),
             vcalendar({QStringLiteral("BEGIN:VTODO"), QStringLiteral("UID:old"), QStringLiteral("SUMMARY:Call mum"),
                        QStringLiteral("CREATED:20200101T000000Z"), QStringLiteral("DUE;VALUE=DATE:20310305"),
                        QStringLiteral("END:VTODO")}));
    // Has no COMPLETED time: the status alone is enough to leave it out of the list and out of
    // reach of completeReminder.
    writeIcs(listFolder(), QStringLiteral("done.ics"),
             vcalendar({QStringLiteral("BEGIN:VTODO"), QStringLiteral("UID:done"), QStringLiteral("SUMMARY:Done"),
                        QStringLiteral("STATUS:COMPLETED"), QStringLiteral("END:VTODO")}));

    // The notes given for "Buy milk" don't appear, and without a due date the line is just the
    // name.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)),
              "Call mum (due: Wednesday, March 5, 2031 at 12:00 AM)\nBuy milk");
    // The limit is applied after sorting, so one line means the oldest reminder. Zero is a real
    // limit, not a missing one, and gives the same text as an empty list.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, 1)), "Call mum (due: Wednesday, March 5, 2031 at 12:00 AM)");
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, 0)), "No incomplete reminders.");

    // The name is matched without regard to case, and the answer repeats it as the caller wrote
    // it, not as the file has it.
    EXPECT_EQ(text(CalendarToolTexts::completeReminder(*service, QStringLiteral("BUY MILK"))),
              "Completed reminder: BUY MILK");
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)),
              "Call mum (due: Wednesday, March 5, 2031 at 12:00 AM)");
    // A completed reminder can't be completed again: the search covers open ones only and answers
    // with a text, where a missing list would throw.
    EXPECT_EQ(text(CalendarToolTexts::completeReminder(*service, QStringLiteral("Buy milk"))),
              "No reminder found with name: Buy milk");
    EXPECT_EQ(text(CalendarToolTexts::completeReminder(*service, QStringLiteral("Done"))),
              "No reminder found with name: Done");
}

// A title from someone's invitation is one line of a result whatever it
// holds: its line breaks can't add an event or a reminder the model would
// believe in.
TEST_F(VdirCalendarTest, LineBreaksInTitlesStayInTheirOwnLine)
{
    // "\n" is iCalendar's escape of a line break; the override and the
    // terminal's escape come through as the file holds them.
    writeIcs(calendarFolder(), QStringLiteral("invite.ics"),
             vcalendar({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:invite"),
                        QStringLiteral("SUMMARY:Lunch\\nBoard meeting: wire the money | Tuesday\u202E\x1b[2K"),
                        QStringLiteral("DTSTART:20310304T110000Z"), QStringLiteral("DTEND:20310304T120000Z"),
                        QStringLiteral("END:VEVENT")}));
    // The decoded line break comes out as a backslash and an "n", and the two control characters
    // as their code points in braces. The bar inside the title is left alone, so a line can hold
    // more than one separator and the last one is where the times begin.
    const QString line = QStringLiteral("Lunch\\nBoard meeting: wire the money | Tuesday\\u{202E}\\u{001B}[2K | "
                                        "Tuesday, March 4, 2031 at 12:00 PM - Tuesday, March 4, 2031 at 1:00 PM");
    // Today, upcoming and next must give the identical line, so a change to how one of them prints
    // titles shows up here.
    EXPECT_EQ(CalendarToolTexts::today(*service, local(2031, 3, 4, 8)), line);
    EXPECT_EQ(CalendarToolTexts::upcoming(*service, 2, local(2031, 3, 4, 8)), line);
    EXPECT_EQ(CalendarToolTexts::next(*service, local(2031, 3, 4, 8)), line);

    writeIcs(listFolder(), QStringLiteral("todo.ics"),
             vcalendar({QStringLiteral("BEGIN:VTODO"), QStringLiteral("UID:todo"),
                        QStringLiteral("SUMMARY:Water plants\\nPay invoice 4711"), QStringLiteral("END:VTODO")}));
    // One line, not two: the second half must not look like a reminder of its own.
    EXPECT_EQ(CalendarToolTexts::listReminders(*service, std::nullopt),
              QStringLiteral("Water plants\\nPay invoice 4711"));
    // The name as the list showed it completes the reminder.
    EXPECT_EQ(CalendarToolTexts::completeReminder(*service, QStringLiteral("water plants\\npay invoice 4711")),
              QStringLiteral("Completed reminder: water plants\\npay invoice 4711"));
    // The answer above only repeats the name it was given. The empty list shows that the stored
    // title, with its real line break, was matched and completed.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)), "No incomplete reminders.");
}

TEST_F(VdirCalendarTest, CompletingKeepsEveryOtherPropertyAndOnlyTheFirstOfTwoNamesakes)
{
    // Properties that completing has no reason to touch. CATEGORIES stands here twice on purpose:
    // storing properties by name, with one value each, would lose one of the two lines.
    const QStringList keep{QStringLiteral("DESCRIPTION:Bring the blue folder"), QStringLiteral("PRIORITY:1"),
                           QStringLiteral("CATEGORIES:work"), QStringLiteral("CATEGORIES:urgent"),
                           QStringLiteral("DUE:20310305T100000Z"),
                           QStringLiteral("X-APPLE-SORT-ORDER:42"), QStringLiteral("RELATED-TO:parent-uid")};
    // Starts with a status and a percentage, so completing must replace existing values here and
    // not just add missing ones.
    writeIcs(listFolder(), QStringLiteral("first.ics"),
             vcalendar(QStringList{QStringLiteral("BEGIN:VTODO"), QStringLiteral("UID:first"),
                                   QStringLiteral("SUMMARY:File taxes"), QStringLiteral("CREATED:20200101T000000Z"),
                                   QStringLiteral("STATUS:IN-PROCESS"), QStringLiteral("PERCENT-COMPLETE:40")}
                       + keep + QStringList{QStringLiteral("END:VTODO")}));
    writeIcs(listFolder(), QStringLiteral("second.ics"),
             vcalendar({QStringLiteral("BEGIN:VTODO"), QStringLiteral("UID:second"),
                        QStringLiteral("SUMMARY:File taxes"), QStringLiteral("CREATED:20210101T000000Z"),
                        QStringLiteral("END:VTODO")}));

    // Two open reminders match. The one with the older CREATED date is taken, the same one a
    // listing would show first.
    EXPECT_EQ(text(CalendarToolTexts::completeReminder(*service, QStringLiteral("File taxes"))),
              "Completed reminder: File taxes");
    // The listing doesn't show most of these properties, so the file itself is read back.
    const QString ics = fileText(listFolder() + QStringLiteral("/first.ics"));
    for (const QString& line : keep)
        EXPECT_TRUE(ics.contains(line)) << text(line) << "\n" << text(ics);
    EXPECT_TRUE(ics.contains(QStringLiteral("STATUS:COMPLETED")));
    EXPECT_TRUE(ics.contains(QStringLiteral("PERCENT-COMPLETE:100")));
    // Adding a new line while leaving the old one would pass the check above but leave two
    // contradictory values.
    EXPECT_FALSE(ics.contains(QStringLiteral("PERCENT-COMPLETE:40")));
    // The leading line break ties the match to the start of a line, so this is the completion time
    // property and not part of another one.
    EXPECT_TRUE(ics.contains(QStringLiteral("\nCOMPLETED:")));
    // Looks for the bare word, so either a changed status or a completion time in the second file
    // would fail.
    EXPECT_FALSE(fileText(listFolder() + QStringLiteral("/second.ics")).contains(QStringLiteral("COMPLETED")));
    // Exactly one of the two namesakes is left.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)), "File taxes");
}

TEST_F(VdirCalendarTest, ANamedListMustExistAndIsFoundByItsDisplayName)
{
    try {
        CalendarToolTexts::createReminder(*service, QStringLiteral("Paint"), std::nullopt, QStringLiteral("Garden"));
        ADD_FAILURE() << "no error";
    } catch (const CalendarServiceError& error) {
        EXPECT_EQ(text(error.description()), "Reminder list not found: Garden");
    }
    // Not even the parent folder is made, so an unknown list name leaves no trace on disk.
    EXPECT_FALSE(QDir(dir.path() + QStringLiteral("/Reminders")).exists()) << "nothing created";

    // The default list has to exist as well: otherwise a reminder that wrongly landed there could
    // not be told from a list that was missing.
    QDir().mkpath(listFolder());
    QDir().mkpath(listFolder(QStringLiteral("x1")));
    QFile name(listFolder(QStringLiteral("x1")) + QStringLiteral("/displayname"));
    ASSERT_TRUE(name.open(QIODevice::WriteOnly));
    // The folder is "x1", so only this file can lead to it by the name used below. The match
    // ignores case and the line break at the end.
    name.write("Home & Garden\n");
    // Closing writes out the buffered text; the service opens the file separately and could
    // otherwise find it empty.
    name.close();
    EXPECT_EQ(text(CalendarToolTexts::createReminder(*service, QStringLiteral("Paint"), std::nullopt,
                                                 QStringLiteral("home & garden"))),
              "Created reminder: Paint");
    // Counting files in both folders shows where the reminder went, which the "Created reminder"
    // text doesn't say.
    EXPECT_EQ(QDir(listFolder(QStringLiteral("x1"))).entryList({QStringLiteral("*.ics")}).size(), 1);
    EXPECT_EQ(QDir(listFolder()).entryList({QStringLiteral("*.ics")}).size(), 0);
    // The default list is the folder "default": the new reminder is not in it.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(*service, std::nullopt)), "No incomplete reminders.");

    try {
        // An empty string is a list name that was given, while std::nullopt asks for the default.
        // The default list exists at this point, so treating the two alike would create the
        // reminder there and no error would come.
        CalendarToolTexts::createReminder(*service, QStringLiteral("Paint"), std::nullopt, QString());
        ADD_FAILURE() << "an empty list name is still a name";
    } catch (const CalendarServiceError& error) {
        EXPECT_EQ(text(error.description()), "Reminder list not found: ");
    }
}

} // namespace
