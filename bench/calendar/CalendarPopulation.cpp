/*
 * Builds a repeatable set of VEVENT texts spread around a given moment, and wraps a single one
 * into a complete calendar file when a folder of files is wanted. The single events come first,
 * then the recurring ones, drawn from one random sequence, so changing the number or order of
 * draws changes the events after it. Event times are written either in UTC or as clock time under
 * a named zone.
 */
#include "CalendarPopulation.h"

#include <QRandomGenerator>

namespace {

QString utc(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// Writes the clock digits of t without converting them: 14:00 in t's own zone becomes 14:00 in the
// zone the line names.
QString wall(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
}

} // namespace

QList<QStringList> calendarPopulation(const QDateTime& now)
{
    // The fixed seed gives the same offsets on each run; only `now` moves the dates.
    QRandomGenerator random(42);
    QList<QStringList> events;
    const QDateTime first = now.addDays(-365);
    for (int i = 0; i < 4800; ++i) {
        // Whole hours from 0 to 17,519, so starts run from 365 days before `now` to just under 365
        // days after it.
        const QDateTime start = first.addSecs(qint64(random.bounded(730 * 24)) * 3600);
        events.append({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:single-%1").arg(i),
                       QStringLiteral("DTSTAMP:20300101T000000Z"),
                       QStringLiteral("SUMMARY:Meeting %1 about the quarterly plan").arg(i),
                       QStringLiteral("LOCATION:Room %1").arg(i % 40), QStringLiteral("DTSTART:") + utc(start),
                       QStringLiteral("DTEND:") + utc(start.addSecs(3600)), QStringLiteral("END:VEVENT")});
    }
    const QStringList rules{QStringLiteral("RRULE:FREQ=WEEKLY"), QStringLiteral("RRULE:FREQ=DAILY;COUNT=400"),
                            QStringLiteral("RRULE:FREQ=MONTHLY;BYMONTHDAY=15"),
                            QStringLiteral("RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR")};
    for (int i = 0; i < 200; ++i) {
        // Starts fall in the first 60 days. A daily rule of 400 that begins on day 0 ends on day
        // 399, about 34 days past `now`, so it still reaches into a 30-day listing.
        const QDateTime start = first.addSecs(qint64(random.bounded(60 * 24)) * 3600);
        // Zone and rule both follow from i: even ones are zoned and take the plain weekly or the
        // monthly rule, odd ones are in UTC and take the daily or the three-day rule.
        const bool zoned = i % 2 == 0;
        const QString startLine = zoned ? QStringLiteral("DTSTART;TZID=Europe/Berlin:") + wall(start)
                                        : QStringLiteral("DTSTART:") + utc(start);
        const QString endLine = zoned ? QStringLiteral("DTEND;TZID=Europe/Berlin:") + wall(start.addSecs(1800))
                                      : QStringLiteral("DTEND:") + utc(start.addSecs(1800));
        events.append({QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:recurring-%1").arg(i),
                       QStringLiteral("DTSTAMP:20300101T000000Z"), QStringLiteral("SUMMARY:Routine %1").arg(i),
                       startLine, endLine, rules.at(i % rules.size()), QStringLiteral("END:VEVENT")});
    }
    return events;
}

QString asCalendarFile(const QStringList& event)
{
    QStringList lines{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                      QStringLiteral("PRODID:-//Bench//Bench//EN")};
    // Events in UTC do not name the zone and go without its definition.
    if (event.join(QString()).contains(QStringLiteral("TZID=Europe/Berlin")))
        lines += QStringList{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Europe/Berlin"),
                             QStringLiteral("BEGIN:DAYLIGHT"), QStringLiteral("TZOFFSETFROM:+0100"),
                             QStringLiteral("TZOFFSETTO:+0200"), QStringLiteral("DTSTART:19700329T020000"),
                             QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"), QStringLiteral("END:DAYLIGHT"),
                             QStringLiteral("BEGIN:STANDARD"), QStringLiteral("TZOFFSETFROM:+0200"),
                             QStringLiteral("TZOFFSETTO:+0100"), QStringLiteral("DTSTART:19701025T030000"),
                             QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
                             QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE")};
    lines += event;
    lines += QStringLiteral("END:VCALENDAR");
    // join puts CRLF only between lines, so the last one gets its own.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}
