#pragma once

#include "platform/calendar/CalendarService.h"

#include <memory>

// The executors of the calendar and reminders tools (calendar_*,
// reminders_*) share one calendar store: opened on first use (Evolution Data
// Server on the session bus, else the iCalendar folders in Kelm's data
// folder) and kept for the life of the process.
namespace CalendarTools {

// Puts `service` in the place of that store (tests).
void useService(std::unique_ptr<CalendarService> service);

} // namespace CalendarTools
