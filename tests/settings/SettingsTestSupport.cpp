/*
 * Gives each settings test a temporary home with its own store file and log folder, while keys go
 * to the real Secret Service on the session bus. Helpers that make providers or secret values also
 * add to two lists, and the teardown works from these: it removes the keychain items of the listed
 * accounts and searches the log for the listed values. A test that creates an id or a secret by
 * another route must register it, or the teardown doesn't cover it. The data path is process-wide,
 * so it is set before the store opens and unset after the store closes.
 */
#include "SettingsTestSupport.h"

#include "Core/KeychainManager.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "platform/secret/SecretStore.h"

#include "SecretServiceKit.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sqlite3.h>

#include <chrono>

using namespace std::chrono_literals;
namespace kit = SecretServiceKit;

namespace settingstest {

void PaneTest::SetUp()
{
    if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
        GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
    ASSERT_TRUE(kit::available()) << "no Secret Service on the session bus";
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    KelmPaths::resetForTesting();
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/kelm")));
    AppLogStore::shared().setDirectoryForTesting(home.path() + QStringLiteral("/Logs"));
    reopen();
    started = true;
}

void PaneTest::TearDown()
{
    // googletest calls TearDown() even when SetUp() skipped or failed. The flag is set last there,
    // so an early return leaves nothing here to run on a missing store.
    if (!started)
        return;
    secret::setTimeLimitsForTesting(0ms, 0ms);
    for (const QString& account : std::as_const(accounts))
        kit::removeItems(KeychainManager::currentService(), account);
    // Must run before the log directory is reset below: allLogLines() flushes the shared log store
    // and then reads this test's own folder.
    for (const QString& line : allLogLines()) {
        for (const QString& value : std::as_const(secrets))
            EXPECT_FALSE(line.contains(value)) << "a secret reached the log: " << line.toStdString();
    }
    store.reset();
    AppLogStore::shared().setDirectoryForTesting({});
    qunsetenv("XDG_DATA_HOME");
    KelmPaths::resetForTesting();
}

void PaneTest::reopen()
{
    // Without this the old store would stay open while the new one opens, since the assignment
    // below destroys it only afterwards. Raw pointers taken from the store earlier dangle from
    // here on.
    store.reset();
    StoreError error;
    store = ModelStore::open(home.filePath(QStringLiteral("kelm/KelmData.sqlite")), &error);
    ASSERT_TRUE(store) << error.description().toStdString();
}

ProviderConfig PaneTest::seed(ProviderType type, const QString& name, bool active, std::optional<QString> key)
{
    ProviderConfig record(type, name, QStringLiteral("model-") + name, std::nullopt, active);
    EXPECT_TRUE(store->save(record));
    // Tracked even when no key is given, so a key that the test adds later under this id is
    // removed too.
    track(record.id);
    if (key)
        EXPECT_EQ(QCoro::waitFor(KeychainManager::save(RecordIdentity::uuidText(record.id), *key)), std::nullopt);
    return record;
}

std::optional<QByteArray> PaneTest::storedKey(const QString& account) const
{
    // The first unlocked item wins. If every match is locked the answer is nullopt, the same as
    // for no item at all.
    for (const kit::StoredItem& item : kit::items(KeychainManager::currentService(), account)) {
        if (!item.locked)
            return item.value;
    }
    return std::nullopt;
}

std::optional<QByteArray> PaneTest::storedKey(const QUuid& id) const
{
    return storedKey(RecordIdentity::uuidText(id));
}

void PaneTest::track(const QUuid& id)
{
    accounts << RecordIdentity::uuidText(id);
}

QString PaneTest::secretValue(const QString& hint)
{
    // With the hint "sk" this gives "sk-" and 32 hex digits, too distinctive to turn up in a log
    // line by chance.
    secrets << hint + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128);
    return secrets.last();
}

std::optional<ProviderConfig> PaneTest::stored(const QUuid& id) const
{
    return store->fetchProviderConfig(id);
}

QList<ProviderConfig> PaneTest::storedAll() const
{
    return store->fetchProviderConfigs();
}

void PaneTest::execSql(const QString& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store->path().toUtf8().constData(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    const QString text = message ? QString::fromUtf8(message) : QString();
    sqlite3_free(message);
    sqlite3_close(db);
    // ASSERT returns from the function, so it waits until the message is copied and freed and the
    // connection is closed.
    ASSERT_EQ(rc, SQLITE_OK) << text.toStdString();
}

QStringList PaneTest::allLogLines() const
{
    AppLogStore::shared().flush();
    QStringList lines;
    const QString dir = home.path() + QStringLiteral("/Logs");
    for (const QString& name : QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(dir + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return lines;
}

StoppedSecretService::StoppedSecretService()
{
    // The answer limit is what gives a stopped service up; short here.
    secret::setTimeLimitsForTesting(0ms, 0ms, 600ms);
}

StoppedSecretService::~StoppedSecretService()
{
    // The service has to run again before later keychain calls, such as the key removal in
    // PaneTest::TearDown().
    m_service.resume();
    secret::setTimeLimitsForTesting(0ms, 0ms);
}

} // namespace settingstest
