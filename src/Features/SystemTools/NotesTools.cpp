#include "Features/SystemTools/ToolExecutors.h"

// The notes tools. None is built yet: the registry answers their calls with
// an error that says so.
void addNotesToolExecutors(ToolExecutors&, const ToolHost&)
{
}
