// The calendar module's entry: Evolution Data Server when it is on the
// session bus, else the iCalendar folders.
#include "Core/Logging/FeatureLogger.h"
#include "Core/Modules/Modules.h"
#include "platform/calendar/stores/EdsCalendarService.h"
#include "platform/calendar/stores/VdirCalendarService.h"

namespace {

const FeatureLogger calendarLog(QStringLiteral("Calendar"));

class CalendarStoresModule : public CalendarStores {
public:
    using Interface = CalendarStores;

    std::unique_ptr<CalendarService> open(const QString& vdirRoot) override
    {
        std::unique_ptr<CalendarService> service;
        if (EdsCalendarService::registryOnBus())
            service = std::make_unique<EdsCalendarService>();
        else
            service = std::make_unique<VdirCalendarService>(vdirRoot);
        calendarLog.info([&] { return QStringLiteral("Calendar store kind=%1").arg(service->kind()); });
        return service;
    }
};

} // namespace

KELM_MODULE(calendar, CalendarStoresModule)
