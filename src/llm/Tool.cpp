/*
 * Builds a Tool by moving the three arguments into its fields.
 */
#include "llm/Tool.h"

namespace llm {

Tool dynamicTool(QString description, QJsonObject inputSchema, ToolExecute execute)
{
    return Tool{std::move(description), std::move(inputSchema), std::move(execute)};
}

} // namespace llm
