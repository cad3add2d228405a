#include "Features/SystemTools/ToolExecutors.h"

// The command-authoring tools. None is built yet: the registry answers their calls with
// an error that says so.
void addCommandToolExecutors(ToolExecutors&, const ToolHost&)
{
}
