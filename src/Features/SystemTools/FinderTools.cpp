#include "Features/SystemTools/ToolExecutors.h"

// The file-manager and automation tools. None is built yet: the registry answers their calls with
// an error that says so.
void addFinderToolExecutors(ToolExecutors&, const ToolHost&)
{
}
