#include "Features/SystemTools/ToolExecutors.h"

// The HTTP request tool. None is built yet: the registry answers their calls with
// an error that says so.
void addHttpToolExecutors(ToolExecutors&, const ToolHost&)
{
}
