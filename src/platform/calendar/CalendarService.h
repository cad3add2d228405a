#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

// The user's calendars and reminder lists, as the calendar and reminder tools
// see them. Two implementations: Evolution Data Server on the session bus
// (GNOME Calendar, Evolution and the online accounts behind them), and a
// folder of iCalendar files that vdir tools (khal, todoman, vdirsyncer) read.
//
// Every call blocks (D-Bus round trips, file I/O): callers run them on a
// worker thread. One service is used from one thread at a time.

// One occurrence of an event; a recurring event gives one per occurrence.
struct CalendarEvent {
    QString summary;
    QDateTime start; // an all-day event starts at local midnight
    QDateTime end;
    bool allDay = false;
};

// The occurrences of one calendar, sorted by start.
struct CalendarEvents {
    QString calendarName;
    QList<CalendarEvent> events;
};

// What one listing may gather. Past `maxOccurrences` occurrences (over all
// calendars) only the earliest that many are kept, and the listing says it
// was cut. `stop`, when given, is set by another thread to end the listing:
// it then throws CalendarServiceError. A calendar whose store does not
// answer within `calendarTimeLimit` counts as unreadable.
struct ListingLimits {
    qsizetype maxOccurrences = 5000;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds calendarTimeLimit = std::chrono::seconds(60);
};

// A calendar that could not be read, and why.
struct UnreadableCalendar {
    QString calendarName;
    QString reason;
};

struct CalendarListing {
    QList<CalendarEvents> calendars; // the calendars that were read
    bool cut = false;                // occurrences past the limit were left out
    QList<UnreadableCalendar> unreadable;
    // Events whose repeats could not all be worked out within the
    // expansion's bounds: some of their occurrences may be missing.
    QStringList incompletelyExpanded;
};

// A reminder that is not completed. `id` is the service's own handle for
// completing it later.
struct ReminderItem {
    QString id;
    QString summary;
    std::optional<QDateTime> due;
    QDateTime created; // invalid when the item does not say
};

// A failure of the calendar store; what() is the text the user (or the
// model) is shown, in UTF-8.
class CalendarServiceError : public std::runtime_error {
public:
    explicit CalendarServiceError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString description() const { return QString::fromUtf8(what()); }
};

class CalendarService {
public:
    virtual ~CalendarService() = default;

    // What backs the service, for logs: "eds" or "vdir".
    virtual QString kind() const = 0;

    // Every calendar, the default one first, then by name; each with the
    // occurrences (recurring events expanded) whose start lies in [from, to),
    // within `limits`. A calendar that can't be read is named in the
    // listing's `unreadable`; the others are listed all the same.
    virtual CalendarListing eventsStartingIn(const QDateTime& from, const QDateTime& to,
                                             const ListingLimits& limits) = 0;

    // Adds an event to the default calendar.
    virtual void createEvent(const QString& summary, const QDateTime& start, const QDateTime& end) = 0;

    // The reminders of the default list that are neither completed nor
    // cancelled, in no particular order.
    virtual QList<ReminderItem> incompleteReminders() = 0;

    // Adds a reminder to the default list, or to the list whose name is
    // `listName` (compared without regard to case). A list that does not
    // exist is an error; it is never created.
    virtual void createReminder(const QString& summary, const std::optional<QString>& notes,
                                const std::optional<QString>& listName) = 0;

    // Marks a reminder of the default list completed (status, completion
    // time, percentage), keeping every other property. False when it is gone.
    virtual bool completeReminder(const QString& id) = 0;
};

// Evolution Data Server when its registry is on the session bus (running or
// activatable), else the iCalendar folders under `vdirRoot` ("Calendars" and
// "Reminders"). Loads the calendar module on first use; throws
// CalendarServiceError when it can't be had.
std::unique_ptr<CalendarService> openCalendarService(const QString& vdirRoot);

// What the calendar module offers: the services above, which bring
// libecal, libical and GLib with them.
class CalendarStores {
public:
    virtual ~CalendarStores() = default;
    virtual std::unique_ptr<CalendarService> open(const QString& vdirRoot) = 0;
};
