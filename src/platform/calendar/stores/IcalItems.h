#pragma once

#include <libical/ical.h>

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTimeZone>

#include <memory>
#include <optional>

// iCalendar times and items as both calendar services read and write them.

// Owns a libical component and everything in it.
struct IcalDeleter {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using IcalOwner = std::unique_ptr<icalcomponent, IcalDeleter>;

// A string libical gives (UTF-8, or null for none) as text.
QString fromIcalString(const char* s);

// Time zones by TZID. Names of the system's zone database are taken as they
// are (a name Qt merely parses as a POSIX rule is not); names with a vendor
// prefix ("/freeassociation.sourceforge.net/Tzfile/Europe/Berlin") by their
// last components; Windows names through Qt's table. Lookups are cached.
class ZoneResolver {
public:
    QTimeZone zone(const QString& tzid);

private:
    QHash<QString, QTimeZone> m_zones;
};

// How the times of one property are meant: a date, UTC, a zone, or floating
// (local wall time).
struct TimeBasis {
    QTimeZone qtZone;                 // valid: the zone the TZID names
    icaltimezone* icalZone = nullptr; // else the calendar's own VTIMEZONE, when any
};

// The basis of a time property of `item`: its TZID, resolved by name, else
// through the VTIMEZONE of the item's calendar.
TimeBasis basisOf(icalproperty* prop, icalcomponent* item, ZoneResolver& zones);

// The zone local times are read and shown in: the system's, else UTC. Asked
// once per listing: Qt's own local-time conversions ask the C library, which
// checks the zone file on every call.
QTimeZone localZone();

// A date is midnight in `local`; a UTC time is that instant; a zoned time is
// read in its zone; a floating time is wall time in `local`.
QDateTime toDateTime(icaltimetype t, const TimeBasis& basis, const QTimeZone& local);

// An instant as an iCalendar UTC time.
icaltimetype utcTime(const QDateTime& moment);

// A new VEVENT (times in UTC) and a new VTODO ("NEEDS-ACTION"); the caller
// owns them.
icalcomponent* newEventComponent(const QString& uid, const QString& summary, const QDateTime& start,
                                 const QDateTime& end);
icalcomponent* newTodoComponent(const QString& uid, const QString& summary, const std::optional<QString>& notes);

// Neither completed nor cancelled.
bool isIncompleteTodo(icalcomponent* todo);

// Status COMPLETED, completion time and 100 percent, with LAST-MODIFIED and
// DTSTAMP renewed; every other property stays as it is.
void markCompleted(icalcomponent* todo, const QDateTime& now);

// The main item of a calendar object: the first `kind` that is not an
// override of one occurrence (RECURRENCE-ID). `root` may be the item itself.
icalcomponent* mainItem(icalcomponent* root, icalcomponent_kind kind);

// The item as iCalendar text.
QByteArray icalText(icalcomponent* component);
