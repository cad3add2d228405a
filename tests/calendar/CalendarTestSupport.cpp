/*
 * Builds iCalendar text and the folder layout that the calendar tests read, and reads files back
 * as text. Content starts as a list of lines, such as the zone from berlinZone followed by an
 * event, which vcalendar wraps and writeIcs stores as UTF-8. The functions share no state beyond
 * the files on disk.
 */
#include "CalendarTestSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>

void writeIcs(const QString& folder, const QString& file, const QString& ics, const QString& displayName)
{
    QDir().mkpath(folder);
    if (!displayName.isEmpty()) {
        // Rewritten by each call that passes a name; an empty name leaves an existing file as it
        // is.
        QFile name(folder + QStringLiteral("/displayname"));
        name.open(QIODevice::WriteOnly);
        name.write(displayName.toUtf8() + '\n');
    }
    QFile out(folder + QLatin1Char('/') + file);
    out.open(QIODevice::WriteOnly);
    out.write(ics.toUtf8());
}

QDateTime local(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
}

QString fileText(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

QString vcalendar(const QStringList& lines)
{
    QStringList all{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                    QStringLiteral("PRODID:-//Test//Test//EN")};
    all += lines;
    all += QStringLiteral("END:VCALENDAR");
    // join() puts CRLF only between lines, and iCalendar ends the last line with one too.
    return all.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QStringList berlinZone()
{
    // Both DTSTART dates are last Sundays themselves, 29 March and 25 October 1970, so each fits
    // its own yearly rule.
    return {QStringLiteral("BEGIN:VTIMEZONE"),     QStringLiteral("TZID:Europe/Berlin"),
            QStringLiteral("BEGIN:DAYLIGHT"),      QStringLiteral("TZOFFSETFROM:+0100"),
            QStringLiteral("TZOFFSETTO:+0200"),    QStringLiteral("TZNAME:CEST"),
            QStringLiteral("DTSTART:19700329T020000"), QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"),
            QStringLiteral("END:DAYLIGHT"),        QStringLiteral("BEGIN:STANDARD"),
            QStringLiteral("TZOFFSETFROM:+0200"),  QStringLiteral("TZOFFSETTO:+0100"),
            QStringLiteral("TZNAME:CET"),          QStringLiteral("DTSTART:19701025T030000"),
            QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"), QStringLiteral("END:STANDARD"),
            QStringLiteral("END:VTIMEZONE")};
}
