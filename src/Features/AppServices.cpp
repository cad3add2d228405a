/*
 * Builds the set of service objects that a new application state takes over. One overload makes
 * the tool manager from a settings path and passes it on; the other creates the rest and fills in
 * every pointer.
 */
#include "Features/AppServices.h"

#include "Core/Persistence/ModelStore.h"
#include "Features/Commands/ExecutorChatBackend.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/SystemTools/SystemToolManager.h"

namespace AppServices {

AppState::Services make(const QString& settingsFile)
{
    return make(std::make_unique<SystemToolManager>(settingsFile));
}

AppState::Services make(std::unique_ptr<SystemToolManager> systemToolManager)
{
    AppState::Services services;
    // The speech service first, then the two registries.
    auto* stt = new SpeechToTextManager();
    auto* mcp = new MCPManager();
    // The unique_ptr gives up the object here, so it must reach owned below.
    SystemToolManager* systemTools = systemToolManager.release();
    services.sttManager = stt;
    services.mcpManager = mcp;
    // One object fills both fields, so owned lists it once.
    services.mcpTools = mcp;
    services.systemToolManager = systemTools;
    services.systemTools = systemTools;
    services.chatBackend = commandExecutorChatBackend();
    services.owned = {stt, mcp, systemTools};
    return services;
}

} // namespace AppServices
