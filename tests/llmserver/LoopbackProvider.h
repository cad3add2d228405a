#pragma once

// A test's own data folder with the fake LLM server as the active provider,
// as the end-to-end tests of chat and tools start from. Only a header: it
// needs the store and the keychain, which the server library does not.
#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "FakeLlmServer.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <memory>

namespace loopbackprovider {

// Points XDG_DATA_HOME at `dataHome`, starts `server`, opens `store` there
// and stores the server as the active custom provider, with `apiKey` in the
// session's Secret Service under `account`. A failure is fatal (check with
// ASSERT_NO_FATAL_FAILURE).
inline void setUp(const QTemporaryDir& dataHome, FakeLlmServer& server, const QString& apiKey,
                  std::unique_ptr<ModelStore>& store, QString& account)
{
    ASSERT_TRUE(dataHome.isValid());
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    KelmPaths::resetForTesting();
    ASSERT_TRUE(server.listen());

    StoreError error;
    store = ModelStore::open(dataHome.filePath(QStringLiteral("KelmData.sqlite")), &error);
    ASSERT_TRUE(store) << error.description().toStdString();
    ProviderConfig provider(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("loopback-model"),
                            server.baseUrl(), /*isActive*/ true);
    ASSERT_TRUE(store->save(provider));
    account = RecordIdentity::uuidText(provider.id);
    auto saving = KeychainManager::save(account, apiKey);
    ASSERT_EQ(QCoro::waitFor(std::move(saving)), std::nullopt);
}

// Removes the key setUp stored, if it got that far.
inline void removeKey(const QString& account)
{
    if (account.isEmpty())
        return;
    auto removing = KeychainManager::remove(account);
    QCoro::waitFor(std::move(removing));
}

} // namespace loopbackprovider
