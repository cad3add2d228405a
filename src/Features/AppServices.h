#pragma once

#include "Core/AppState.h"

#include <memory>

class SystemToolManager;

// Kelm's real services for a new application state: the MCP manager, the
// built-in tools, the speech-to-text manager and the command executor as
// the chat backend. The state takes them over.
//
//   auto state = std::make_unique<AppState>(AppServices::make());
namespace AppServices {

// The built-in tools keep their switches in `settingsFile` (Kelm's settings
// file when empty).
AppState::Services make(const QString& settingsFile = {});
// With built-in tools made by the caller (other programs for the tools).
AppState::Services make(std::unique_ptr<SystemToolManager> systemToolManager);

} // namespace AppServices
