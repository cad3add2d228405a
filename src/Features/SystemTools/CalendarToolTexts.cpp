/*
 * Turns calls on a calendar service into the plain text that the calendar and reminder tools
 * answer with. Listings ask the service for a time range, format the events as capped lines and
 * then add notes on unreadable calendars and incomplete repeats. Creating an event checks its
 * arguments before the service is called, so a bad date, time or duration stores nothing. The
 * reminder functions share one ordering, so completing by name picks the first match in the order
 * a listing shows. No state is kept between calls.
 */
#include "Features/SystemTools/CalendarToolTexts.h"

#include "Core/Text/ControlCharacters.h"
#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/ToolDateText.h"

#include <QStringList>

#include <algorithm>

namespace CalendarToolTexts {

namespace {

// Day ranges are built from two of these on calendar dates rather than by adding 24 hours, so a
// day on which the clocks change is still covered from midnight to midnight.
QDateTime localMidnight(const QDate& day)
{
    return QDateTime(day, QTime(0, 0), Qt::LocalTime);
}

// A title from the calendar is one line of the result whatever it holds: a
// line break in it would read as another event.
QString shown(const QString& title)
{
    return ControlCharacters::shownVisibly(title);
}

// The date formatter is passed in so that one listing uses a single formatter for all its lines.
QString lineOf(const CalendarEvent& event, ToolDateFormat& dates)
{
    return shown(event.summary) + QStringLiteral(" | ") + dates.text(event.start) + QStringLiteral(" - ")
        + dates.text(event.end);
}

// The events' lines, at most ProcessRunner::outputCap characters of them;
// a listing that was cut says so in a last line.
QString eventLines(const CalendarListing& listing, const ListingLimits& limits)
{
    ToolDateFormat dates;
    QString text;
    bool truncated = false;
    for (const CalendarEvents& calendar : listing.calendars) {
        for (const CalendarEvent& event : calendar.events) {
            const QString line = lineOf(event, dates);
            // The extra 1 is the line break. With a cap of 100, a text of 90 and a line of 10 make
            // 101, so the line is left out. Lines are dropped whole, never split.
            if (text.size() + 1 + line.size() > ProcessRunner::outputCap) {
                truncated = true;
                break;
            }
            if (!text.isEmpty())
                text += QLatin1Char('\n');
            text += line;
        }
        // The inner break leaves only the current calendar; without this one, a shorter line from
        // the next calendar could still be added after the cut.
        if (truncated)
            break;
    }
    // Trimming comes before the closing note so that the note's own line break stays. The note on
    // the output cap takes precedence over the one on the event limit, so at most one is added.
    text = text.trimmed();
    if (truncated)
        text += ProcessRunner::truncationMarker;
    else if (listing.cut && !text.isEmpty())
        text += QStringLiteral("\n…(only the first %1 events are listed)").arg(limits.maxOccurrences);
    return text;
}

// The answer of a listing: first an error line for each calendar that could
// not be read (its silence is not an empty calendar), then the events, or
// `none` when there are none, then a note for each event whose repeats
// could not all be worked out.
QString listingText(const CalendarListing& listing, const QString& events, const QString& none)
{
    QStringList parts;
    for (const UnreadableCalendar& calendar : listing.unreadable)
        parts << QStringLiteral("Error: The calendar \"%1\" could not be read: %2")
                     .arg(shown(calendar.calendarName), shown(calendar.reason));
    // With no events, the wording depends on what could be read. "No events today." becomes "No
    // events today in the other calendars." when some calendars failed, and if none could be read
    // the error lines stand alone.
    if (!events.isEmpty())
        parts << events;
    else if (listing.unreadable.isEmpty())
        parts << none;
    else if (!listing.calendars.isEmpty())
        parts << none.chopped(1) + QStringLiteral(" in the other calendars.");
    for (const QString& summary : listing.incompletelyExpanded)
        parts << QStringLiteral("…(the repeats of \"%1\" could not all be worked out: some of its occurrences may "
                                "be missing)")
                     .arg(shown(summary));
    return parts.join(QLatin1Char('\n'));
}

// Gives an invalid date for text in another form or for a day that does not exist, such as
// 2023-02-30; the caller must check it.
QDate readDate(const QString& text)
{
    return QDate::fromString(text.trimmed(), QStringLiteral("yyyy-MM-dd"));
}

QTime readTime(const QString& text)
{
    const QString trimmed = text.trimmed();
    // The first format that fits wins, so "09:05", "9:05" and "09:05:30" are all read. If none
    // fits, the invalid time returned below tells the caller.
    for (const QString& format : {QStringLiteral("HH:mm"), QStringLiteral("H:mm"), QStringLiteral("HH:mm:ss")}) {
        const QTime time = QTime::fromString(trimmed, format);
        if (time.isValid())
            return time;
    }
    return {};
}

} // namespace

QString eventLine(const CalendarEvent& event)
{
    ToolDateFormat dates;
    return lineOf(event, dates);
}

QString today(CalendarService& service, const QDateTime& now, const std::atomic<bool>* stop)
{
    const QDate day = now.toLocalTime().date();
    const ListingLimits limits{maxListedEvents, stop};
    const CalendarListing listing = service.eventsStartingIn(localMidnight(day), localMidnight(day.addDays(1)), limits);
    return listingText(listing, eventLines(listing, limits), QStringLiteral("No events today."));
}

QString upcoming(CalendarService& service, std::optional<qint64> days, const QDateTime& now,
                 const std::atomic<bool>* stop)
{
    // The default is 3 days, and 5000 becomes 3660 here, before the number goes into the message
    // and the range.
    const qint64 count = std::min(days.value_or(3), maxDays);
    // The day count said is the one looked through (a longer ask is capped).
    const QString none = QStringLiteral("No upcoming events in the next %1 days.").arg(count);
    // Zero or a negative number of days is answered without asking the service.
    if (count <= 0)
        return none;
    // The range begins at midnight, not at the present moment, so events from earlier today are
    // included. Three days asked on a Monday run to midnight at the start of Thursday.
    const QDate day = now.toLocalTime().date();
    const ListingLimits limits{maxListedEvents, stop};
    const CalendarListing listing =
        service.eventsStartingIn(localMidnight(day), localMidnight(day.addDays(count)), limits);
    return listingText(listing, eventLines(listing, limits), none);
}

QString next(CalendarService& service, const QDateTime& now, const std::atomic<bool>* stop)
{
    // The earliest occurrences are the ones a cut listing keeps.
    const CalendarListing listing = service.eventsStartingIn(now, now.addDays(30), ListingLimits{maxListedEvents, stop});
    // Points into the listing, so it is valid only while the listing lives. Every calendar is
    // searched because the events are grouped by calendar, and the first group need not hold the
    // earliest.
    const CalendarEvent* earliest = nullptr;
    for (const CalendarEvents& calendar : listing.calendars) {
        for (const CalendarEvent& event : calendar.events) {
            // Strictly earlier: of events that start together, the first met wins.
            if (!earliest || event.start < earliest->start)
                earliest = &event;
        }
    }
    // The single line bypasses the output cap and the note on a cut listing, but errors for
    // unreadable calendars and notes on repeats are still added.
    return listingText(listing, earliest ? eventLine(*earliest).trimmed() : QString(),
                       QStringLiteral("No upcoming events."));
}

QString createEvent(CalendarService& service, const std::optional<QString>& title, const std::optional<QString>& date,
                    const std::optional<QString>& time, std::optional<qint64> duration)
{
    const QString summary = title.value_or(QString());
    const QString dateText = date.value_or(QString());
    const QString timeText = time.value_or(QStringLiteral("09:00"));
    const QDate day = readDate(dateText);
    // A missing date arrives here as empty text and is refused like a malformed one; a missing
    // time has already become 09:00.
    if (!day.isValid())
        throw CalendarServiceError(QStringLiteral("Invalid date \"%1\": use YYYY-MM-DD").arg(dateText));
    const QTime at = readTime(timeText);
    if (!at.isValid())
        throw CalendarServiceError(QStringLiteral("Invalid time \"%1\": use HH:MM (24-hour)").arg(timeText));
    const qint64 minutes = duration.value_or(60);
    if (minutes <= 0)
        throw CalendarServiceError(QStringLiteral("Invalid duration %1: use a positive number of minutes").arg(minutes));
    const QDateTime start(day, at, Qt::LocalTime);
    // The minutes are capped before they are turned into seconds, so a huge request cannot
    // overflow the multiplication. The cap is 3660 * 24 * 60 = 5270400 minutes; 90 minutes gives
    // 5400 seconds.
    const QDateTime end = start.addSecs(std::min(minutes, maxDays * 24 * 60) * 60);
    service.createEvent(summary, start, end);
    // Without a title the trailing space is trimmed, leaving "Created event:".
    return (QStringLiteral("Created event: ") + shown(summary)).trimmed();
}

namespace {

// Oldest first, as a list shows items in the order they were added.
QList<ReminderItem> inListOrder(QList<ReminderItem> items)
{
    // Items without a valid creation time go last. Equal times are ordered by name, and items
    // equal in both keep the order the service gave.
    std::stable_sort(items.begin(), items.end(), [](const ReminderItem& a, const ReminderItem& b) {
        if (a.created.isValid() != b.created.isValid())
            return a.created.isValid();
        if (a.created != b.created)
            return a.created < b.created;
        return a.summary < b.summary;
    });
    return items;
}

} // namespace

QString listReminders(CalendarService& service, std::optional<qint64> count)
{
    const qint64 limit = count.value_or(10);
    if (limit <= 0)
        return QStringLiteral("No incomplete reminders.");
    const QList<ReminderItem> items = inListOrder(service.incompleteReminders());
    if (items.isEmpty())
        return QStringLiteral("No incomplete reminders.");
    ToolDateFormat dates;
    QStringList lines;
    for (const ReminderItem& item : items) {
        // The limit applies after sorting, so the oldest reminders are the ones kept.
        if (lines.size() >= limit)
            break;
        QString line = shown(item.summary);
        if (item.due)
            line += QStringLiteral(" (due: ") + dates.text(*item.due) + QLatin1Char(')');
        lines.append(line);
    }
    // Reminders whose names are all blank can leave no text at all, which gets an answer of its
    // own instead of an empty result.
    const QString text = lines.join(QLatin1Char('\n')).trimmed();
    return text.isEmpty() ? QStringLiteral("No reminders found.") : text;
}

QString createReminder(CalendarService& service, const std::optional<QString>& title,
                       const std::optional<QString>& notes, const std::optional<QString>& list)
{
    const QString summary = title.value_or(QString());
    service.createReminder(summary, notes, list);
    return (QStringLiteral("Created reminder: ") + shown(summary)).trimmed();
}

QString completeReminder(CalendarService& service, const std::optional<QString>& name)
{
    const QString wanted = name.value_or(QString());
    for (const ReminderItem& item : inListOrder(service.incompleteReminders())) {
        // The name as a list showed it counts too.
        if (item.summary.compare(wanted, Qt::CaseInsensitive) != 0
            && shown(item.summary).compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        // Only the first match is tried. If the service reports that it was not completed, the
        // loop ends and the answer is the same as for an unknown name.
        if (service.completeReminder(item.id))
            return (QStringLiteral("Completed reminder: ") + shown(wanted)).trimmed();
        break;
    }
    return (QStringLiteral("No reminder found with name: ") + shown(wanted)).trimmed();
}

} // namespace CalendarToolTexts
