#pragma once

#include "Core/Models/ProviderConfig.h"
#include "Core/Persistence/ModelStore.h"
#include "support/WaitUntil.h"

#include "SecretServiceKit.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace settingstest {

using testsupport::waitUntil;

// A real store file in a fresh data folder, the test session's real Secret
// Service and a log folder of the test's own. Every key a test makes through
// the panes is removed afterwards, and no secret value may reach the log.
class PaneTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Closes the store and opens the same file again, as a new launch would.
    void reopen();

    // A provider stored directly (and its key, when given) as earlier runs
    // would have left it.
    ProviderConfig seed(ProviderType type, const QString& name, bool active = false,
                        std::optional<QString> key = std::nullopt);

    // What the Secret Service holds under Kelm's service for exactly this
    // account text; absent when there is no item.
    std::optional<QByteArray> storedKey(const QString& account) const;
    std::optional<QByteArray> storedKey(const QUuid& id) const;
    // Marks a provider id whose key the teardown removes.
    void track(const QUuid& id);
    // A secret value unique to this test; the teardown checks it never
    // reached the log.
    QString secretValue(const QString& hint = QStringLiteral("sk"));

    std::optional<ProviderConfig> stored(const QUuid& id) const;
    QList<ProviderConfig> storedAll() const;

    // Runs SQL on the store file through a connection of its own (triggers
    // that make the store refuse a write).
    void execSql(const QString& sql);

    QStringList allLogLines() const;

    QTemporaryDir home;
    std::unique_ptr<ModelStore> store;
    QStringList accounts;
    QStringList secrets;
    bool started = false;
};

// Stops the Secret Service's process while it lives, with short time limits,
// so every keychain call fails.
class StoppedSecretService {
public:
    StoppedSecretService();
    ~StoppedSecretService();
    bool stopped() const { return m_service.stopped(); }

private:
    SecretServiceKit::StoppedService m_service;
};

} // namespace settingstest
