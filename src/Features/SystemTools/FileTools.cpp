#include "Features/SystemTools/ToolExecutors.h"

// The file tools. None is built yet: the registry answers their calls with
// an error that says so.
void addFileToolExecutors(ToolExecutors&, const ToolHost&)
{
}
