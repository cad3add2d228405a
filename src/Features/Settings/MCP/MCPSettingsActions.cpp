#include "Features/Settings/MCP/MCPSettingsActions.h"

#include "Core/KeychainManager.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPOAuthProvider.h"

namespace MCPSettingsActions {

void publishConfigs(MCPManager* manager, ModelStore* store)
{
    if (!manager || !store)
        return;
    StoreError error;
    QList<MCPServerConfig> configs = store->fetchMCPServerConfigs(&error);
    if (!error.description().isEmpty())
        return;
    manager->setServerConfigs(std::move(configs));
}

QCoro::Task<std::optional<QString>> removeKeychainItems(QString serverID)
{
    std::optional<QString> failure;
    const QStringList keys{MCPOAuthProvider::tokensKey(serverID), MCPOAuthProvider::clientInfoKey(serverID),
                           MCPOAuthProvider::clientSecretKey(serverID)};
    for (const QString& key : keys) {
        QCoro::Task<std::optional<KeychainError>> removing = KeychainManager::remove(key);
        const std::optional<KeychainError> error = co_await removing;
        if (error && !failure)
            failure = error->description();
    }
    co_return failure;
}

} // namespace MCPSettingsActions
