#pragma once

#include "Core/Models/Command.h"
#include "llm/Tool.h"

#include <optional>

// A registry of tools that a request may offer to the model: the built-in
// system tools and the tools of the connected MCP servers. The command
// executor asks each registry for its tools once per request and merges them.
class ToolSource {
public:
    virtual ~ToolSource() = default;

    // The tools this registry offers under `policy`, by the name the model
    // sees. Synchronous, on the main thread, never fails. A policy whose
    // toolsEnabled is false gives no tools at all.
    virtual llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const = 0;
};
