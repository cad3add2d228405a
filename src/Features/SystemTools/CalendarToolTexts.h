#pragma once

#include "Features/SystemTools/FileToolSupport.h"
#include "platform/calendar/CalendarService.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

// The texts of the calendar and reminder tools, over a calendar service.
// Arguments arrive already read (absent = std::nullopt) and take their
// defaults here. Failures of the store, and arguments that can't make an
// event, throw CalendarServiceError.
namespace CalendarToolTexts {

// The longest look-ahead and the longest event, in days: no request
// expands more than ten years of recurrences.
inline constexpr qint64 maxDays = 3660;
// Occurrences one listing gives at most (the earliest), as a file listing
// does; a longer one ends with a line saying so. The text itself stops at
// the process runner's output cap.
inline constexpr qsizetype maxListedEvents = FileToolSupport::maxListEntries;

// `stop`, when given, is set from another thread to end a listing; it then
// throws CalendarServiceError. A calendar that can't be read gives a first
// line "Error: The calendar "<name>" could not be read: <why>", and the
// others are listed below it.

// Events that start today (local midnight to midnight), or "No events today.".
QString today(CalendarService& service, const QDateTime& now, const std::atomic<bool>* stop = nullptr);

// Events that start from local midnight today up to `days` (default 3, at
// most maxDays) days later, or "No upcoming events in the next N days.".
QString upcoming(CalendarService& service, std::optional<qint64> days, const QDateTime& now,
                 const std::atomic<bool>* stop = nullptr);

// The earliest event that starts within 30 days of `now`, or
// "No upcoming events.".
QString next(CalendarService& service, const QDateTime& now, const std::atomic<bool>* stop = nullptr);

// A new event in the default calendar: `date` "YYYY-MM-DD", `time` "HH:MM"
// (default "09:00"), `duration` in minutes (default 60).
QString createEvent(CalendarService& service, const std::optional<QString>& title, const std::optional<QString>& date,
                    const std::optional<QString>& time, std::optional<qint64> duration);

// Up to `count` (default 10) incomplete reminders of the default list,
// oldest first.
QString listReminders(CalendarService& service, std::optional<qint64> count);

QString createReminder(CalendarService& service, const std::optional<QString>& title,
                       const std::optional<QString>& notes, const std::optional<QString>& list);

// Completes the first incomplete reminder of the default list whose name is
// `name`, compared without regard to case.
QString completeReminder(CalendarService& service, const std::optional<QString>& name);

// One event as a result line: "summary | start - end".
QString eventLine(const CalendarEvent& event);

} // namespace CalendarToolTexts
