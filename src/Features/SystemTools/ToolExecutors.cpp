/*
 * Builds the map from tool name to executor by passing one map through every family in turn; with
 * QHash::insert, a name added twice keeps the later executor.
 */
#include "Features/SystemTools/ToolExecutors.h"

ToolExecutors allToolExecutors(const ToolHost& host)
{
    ToolExecutors executors;
    addCalendarToolExecutors(executors, host);
    addNotesToolExecutors(executors, host);
    addFinderToolExecutors(executors, host);
    addSystemCategoryToolExecutors(executors, host);
    addFileToolExecutors(executors, host);
    addDocumentToolExecutors(executors, host);
    addHttpToolExecutors(executors, host);
    addCommandToolExecutors(executors, host);
    return executors;
}
