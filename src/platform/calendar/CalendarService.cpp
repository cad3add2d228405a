/*
 * Opens the calendar service through the calendar module, and reports a failed load as a
 * CalendarServiceError with the loader's reason.
 */
#include "platform/calendar/CalendarService.h"

#include "Core/Modules/Modules.h"

std::unique_ptr<CalendarService> openCalendarService(const QString& vdirRoot)
{
    CalendarStores* stores = Modules::load<CalendarStores>("calendar");
    if (!stores)
        throw CalendarServiceError(
            QStringLiteral("Calendar support is unavailable: %1").arg(Modules::lastError("calendar")));
    return stores->open(vdirRoot);
}
