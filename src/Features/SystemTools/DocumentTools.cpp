#include "Features/SystemTools/ToolExecutors.h"

// The document export tools. None is built yet: the registry answers their calls with
// an error that says so.
void addDocumentToolExecutors(ToolExecutors&, const ToolHost&)
{
}
