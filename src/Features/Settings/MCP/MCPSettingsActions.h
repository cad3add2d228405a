#pragma once

#include "Core/Models/MCPServerConfig.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class MCPManager;
class ModelStore;

// What the MCP settings and the tools pane do to the MCP manager and the
// keychain besides editing records.
namespace MCPSettingsActions {

// Hands the manager the stored configurations, so that the tool switches it
// applies to the next request are the ones just saved. A store that can't be
// read leaves the manager's list as it is.
void publishConfigs(MCPManager* manager, ModelStore* store);

// Removes a server's three keychain items (tokens, registered client, client
// secret). Returns the first failure's text; none when all are gone.
QCoro::Task<std::optional<QString>> removeKeychainItems(QString serverID);

} // namespace MCPSettingsActions
