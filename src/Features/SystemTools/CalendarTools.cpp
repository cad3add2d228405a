#include "Features/SystemTools/ToolExecutors.h"

// The calendar and reminders tools. None is built yet: the registry answers their calls with
// an error that says so.
void addCalendarToolExecutors(ToolExecutors&, const ToolHost&)
{
}
