/*
 * Passes the stored MCP server configurations to the manager, and removes a server's keychain
 * items one after another while collecting what would not go.
 */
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
    // An empty list read without an error goes on to the manager; only an error text stops it
    // here.
    if (!error.description().isEmpty())
        return;
    manager->setServerConfigs(std::move(configs));
}

QCoro::Task<KeychainLeftovers> removeKeychainItems(QString serverID)
{
    KeychainLeftovers left;
    const QList<QPair<QString, QString>> items{
        {MCPOAuthProvider::tokensKey(serverID), QStringLiteral("OAuth tokens")},
        {MCPOAuthProvider::clientInfoKey(serverID), QStringLiteral("registered client")},
        {MCPOAuthProvider::clientSecretKey(serverID), QStringLiteral("client secret")},
    };
    for (const auto& [key, name] : items) {
        QCoro::Task<std::optional<KeychainError>> removing = KeychainManager::remove(key);
        const std::optional<KeychainError> error = co_await removing;
        if (!error)
            continue;
        // If the tokens go but the other two fail, items holds "registered client" and "client
        // secret", and failure the registered client's text.
        left.items << name;
        if (left.failure.isEmpty())
            left.failure = error->description();
    }
    co_return left;
}

} // namespace MCPSettingsActions
