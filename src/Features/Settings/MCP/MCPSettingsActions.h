#pragma once

#include "Core/Models/MCPServerConfig.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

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

// What stayed in the keychain of a server's items: the names of those that
// could not be removed ("OAuth tokens", "registered client", "client
// secret") and the first failure's text. Empty when all are gone.
struct KeychainLeftovers {
    QStringList items;
    QString failure;
    bool isEmpty() const { return items.isEmpty(); }
};

// Removes a server's three keychain items (tokens, registered client, client
// secret), each tried whatever became of the others.
QCoro::Task<KeychainLeftovers> removeKeychainItems(QString serverID);

} // namespace MCPSettingsActions
