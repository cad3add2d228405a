/*
 * Exercises the keychain API against a real Secret Service on the session bus, from plain saves
 * and reads to locked collections, a service that stops answering, prompts, and the move of values
 * from older places. The test kit plants and inspects items behind the manager's back, so results
 * can be checked both through the API and in storage. The fixture gives a test its own keys, data
 * folder and log folder; its lists of keys and secrets drive the cleanup and the log check at the
 * end. Fixture tests are skipped when no test session is set up.
 */
#include "Core/KeychainManager.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "platform/secret/SecretStore.h"

#include "SecretServiceKit.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <chrono>

#include <signal.h>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
// Both overloads sit outside the anonymous namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, in the namespace of the printed type. There they also serve values
// wrapped in std::optional.
inline void PrintTo(const KeychainError& error, std::ostream* out)
{
    *out << error.description().toStdString();
}

namespace kit = SecretServiceKit;
using namespace std::chrono_literals;

namespace {

// Waits for the task by running an event loop, so timers of the calling thread go on firing
// meanwhile. The task is taken as an rvalue and used up, hence the std::move at callers that keep
// one in a variable.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

QString uuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

const QString kReleaseService = QStringLiteral("io.kelm.Kelm.release");
const QByteArray kPassword = "collection-password";

// Each test works on keys of its own in the shared test keyring, and on a
// data folder and log folder of its own. Every secret value a test uses goes
// through secretValue(), and no log line may ever contain one.
class KeychainTest : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves this method early, yet GoogleTest still runs TearDown().
    // started is set last, so it tells TearDown() whether the setup was completed and there is
    // anything to undo.
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        ASSERT_TRUE(kit::available()) << "no Secret Service on the session bus";
        ASSERT_TRUE(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        KelmPaths::resetForTesting();
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/kelm")));
        AppLogStore::shared().setDirectoryForTesting(home.path() + QStringLiteral("/Logs"));
        loginCollection = kit::defaultCollection();
        ASSERT_FALSE(loginCollection.isEmpty());
        ASSERT_NE(loginCollection, QStringLiteral("/"));
        started = true;
    }

    void TearDown() override
    {
        if (!started)
            return;
        secret::setTimeLimitsForTesting(0ms, 0ms);
        // A test can end on a failed assertion with the extra collection still the default one, so
        // the login collection takes that role again before the extra one is deleted.
        kit::setDefaultCollection(loginCollection);
        if (!extraCollection.isEmpty()) {
            kit::unlockCollection(extraCollection, kPassword);
            kit::deleteCollection(extraCollection);
        }
        for (const QString& key : std::as_const(keys)) {
            for (const QString& service :
                 {KeychainManager::currentService(), KeychainManager::sharedService(), kReleaseService})
                kit::removeItems(service, key);
        }
        // The check covers the whole log of the test, whatever the outcome of its body. It has to
        // come before the log folder is switched back, as allLogLines() reads the files under
        // home.
        for (const QString& line : allLogLines()) {
            for (const QString& value : std::as_const(secrets))
                EXPECT_FALSE(line.contains(value)) << "a secret reached the log: " << line.toStdString();
        }
        AppLogStore::shared().setDirectoryForTesting({});
        qunsetenv("XDG_DATA_HOME");
        KelmPaths::resetForTesting();
    }

    // The key is noted before it is handed out, so TearDown() removes its items even when the test
    // stops halfway.
    QString newKey()
    {
        keys << QStringLiteral("test-") + uuidText();
        return keys.last();
    }

    // The UUID makes each value unlike other text, so finding it in a log line cannot be chance.
    // The hint goes first, which lets a test choose how the value begins.
    QString secretValue(const QString& hint = QStringLiteral("sk"))
    {
        secrets << hint + QLatin1Char('-') + uuidText();
        return secrets.last();
    }

    QStringList allLogLines() const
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

    // The messages of the "Keychain" category, with their level labels:
    // "NOTICE Migrating legacy keychain value for account=…".
    QStringList keychainLog() const
    {
        QStringList result;
        for (const QString& line : allLogLines()) {
            // The marker starts at the bracket that closes the level, so the level is the text
            // between the last '[' before it and that point. The marker is 14 characters long; the
            // search from at + 14 therefore finds the end of the field after the category, and + 2
            // skips its "] ". A line such as "[T] [WARN] [Keychain] [F] text" gives "WARN text".
            const qsizetype at = line.indexOf(QStringLiteral("] [Keychain] ["));
            if (at < 0)
                continue;
            const qsizetype levelStart = line.lastIndexOf(QLatin1Char('['), at) + 1;
            const QString level = line.mid(levelStart, at - levelStart);
            const qsizetype message = line.indexOf(QStringLiteral("] "), at + 14) + 2;
            result << level + QLatin1Char(' ') + line.mid(message);
        }
        return result;
    }

    QString legacyPath() const { return home.path() + QStringLiteral("/kelm/.keys"); }

    void writeLegacyFile(const QByteArray& contents)
    {
        QFile file(legacyPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        // As an older version may have left it: readable by everyone.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }

    void writeLegacyFile(const QJsonObject& members)
    {
        writeLegacyFile(QJsonDocument(members).toJson());
    }

    // An absent file and an empty one both give empty bytes, so tests that expect the file gone
    // ask QFileInfo::exists().
    QByteArray legacyFileBytes() const
    {
        QFile file(legacyPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QJsonObject legacyFileMembers() const { return QJsonDocument::fromJson(legacyFileBytes()).object(); }

    // A second collection, unlocked, that is not the default one.
    QString makeExtraCollection()
    {
        // TearDown() deletes the collection named here, so a test calls this at most once: a
        // second call would overwrite the name of the first.
        extraCollection = kit::createCollection(QStringLiteral("Kelm test ") + uuidText(), kPassword);
        return extraCollection;
    }

    // The values stored under the current service for `key`, as their
    // collections hold them.
    QList<kit::StoredItem> currentItems(const QString& key) const
    {
        return kit::items(KeychainManager::currentService(), key);
    }

    QTemporaryDir home;
    QString loginCollection;
    QString extraCollection;
    QStringList keys;
    QStringList secrets;
    bool started = false;
};

} // namespace

TEST(KeychainError, DescriptionNamesTheOperationAndTheSignedStatus)
{
    // The cases include both ends of the 32-bit range. The lowest is written as -2147483647 - 1,
    // since 2147483648 does not fit an int before the minus applies.
    struct Case {
        KeychainError::Kind kind;
        std::int32_t status;
        const char* expected;
    } cases[] = {
        {KeychainError::Kind::saveFailed, -25299, "Failed to save to Keychain (status: -25299)"},
        {KeychainError::Kind::saveFailed, 5, "Failed to save to Keychain (status: 5)"},
        {KeychainError::Kind::deleteFailed, -25308, "Failed to delete from Keychain (status: -25308)"},
        {KeychainError::Kind::deleteFailed, 2147483647, "Failed to delete from Keychain (status: 2147483647)"},
        {KeychainError::Kind::saveFailed, -2147483647 - 1, "Failed to save to Keychain (status: -2147483648)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeychainError(c.kind, c.status).description(), QString::fromUtf8(c.expected));
}

TEST(KeychainServices, SourceTreeBuildUsesTheDevelopmentService)
{
    EXPECT_TRUE(KeychainManager::isDevelopmentBuild());
    EXPECT_EQ(KeychainManager::currentService(), QStringLiteral("io.kelm.Kelm.dev"));
    EXPECT_EQ(KeychainManager::sharedService(), QStringLiteral("io.kelm.Kelm"));
}

TEST_F(KeychainTest, SavedValueReadsBackExactly)
{
    // Each text is a case that a careless conversion could change: characters outside Latin-1 with
    // a combining accent, a leading byte order mark, JSON with escapes, a long value of 65,536
    // characters plus its suffix, and an empty text.
    const QString values[] = {
        secretValue(),
        secretValue(QStringLiteral("ключ-🔑-键-\u00e9\u0301")),
        secretValue(QStringLiteral("\ufeffstarts-with-a-byte-order-mark")),
        secretValue(QStringLiteral(R"({"access_token":"a\"b","refresh_token":"c\nd"})")),
        secretValue(QString(64 * 1024, u'x')),
        QString(),
    };
    for (const QString& value : values) {
        const QString key = newKey();
        ASSERT_EQ(run(KeychainManager::save(key, value)), std::nullopt);
        // Compared with an engaged optional, so an empty stored text has to come back as a value
        // and not as absent.
        EXPECT_EQ(run(KeychainManager::load(key)), std::optional<QString>(value));
        EXPECT_EQ(run(KeychainManager::loadSilently(key)), std::optional<QString>(value));

        // Stored once, as UTF-8, in the default collection, under the key
        // unchanged as the account.
        const auto stored = currentItems(key);
        ASSERT_EQ(stored.size(), 1);
        EXPECT_EQ(stored[0].collection, loginCollection);
        EXPECT_EQ(stored[0].value, value.toUtf8());
    }
    EXPECT_TRUE(keychainLog().isEmpty()) << keychainLog().join(u'\n').toStdString();
}

TEST_F(KeychainTest, SaveReplacesTheValue)
{
    const QString key = QStringLiteral("mcp-oauth-tokens-") + uuidText();
    // This key has a prefix of its own, so it does not come from newKey() and has to be added to
    // the list by hand, or TearDown() would leave its item behind.
    keys << key;
    const QString first = secretValue(), second = secretValue();
    ASSERT_EQ(run(KeychainManager::save(key, first)), std::nullopt);
    ASSERT_EQ(run(KeychainManager::save(key, second)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::load(key)), second);
    const auto stored = currentItems(key);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].value, second.toUtf8());
}

TEST_F(KeychainTest, SaveRemovesCopiesLeftInOtherCollections)
{
    // A copy in another collection (say, the default collection used to be
    // another one) must not be read back after a save.
    const QString key = newKey();
    const QString stale = secretValue(QStringLiteral("stale")), fresh = secretValue(QStringLiteral("fresh"));
    const QString other = makeExtraCollection();
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(kit::putItem(other, KeychainManager::currentService(), key, stale.toUtf8()));

    ASSERT_EQ(run(KeychainManager::save(key, fresh)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::load(key)), fresh);
    const auto stored = currentItems(key);
    // The save has to do two things: write to the default collection and remove the copy
    // elsewhere. With the copy left in place there would be two items here, and a read could
    // return either.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].collection, loginCollection);
    EXPECT_EQ(stored[0].value, fresh.toUtf8());
}

TEST_F(KeychainTest, DeleteRemovesTheKeyAndAMissingKeyIsNoError)
{
    const QString key = newKey();
    ASSERT_EQ(run(KeychainManager::save(key, secretValue())), std::nullopt);
    EXPECT_EQ(run(KeychainManager::remove(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::loadSilently(key)), std::nullopt);
    EXPECT_TRUE(currentItems(key).isEmpty());

    EXPECT_EQ(run(KeychainManager::remove(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::remove(newKey())), std::nullopt);
    EXPECT_TRUE(keychainLog().isEmpty()) << keychainLog().join(u'\n').toStdString();
}

TEST_F(KeychainTest, ItemsOutsideTheCurrentServiceOrNotUtf8ReadAsAbsent)
{
    // The release build's item is not the development build's.
    const QString releaseKey = newKey();
    ASSERT_TRUE(kit::putItem(loginCollection, kReleaseService, releaseKey, secretValue().toUtf8()));
    // Absent, and the item is still there afterwards: the release service is not one of the older
    // places values are moved from.
    EXPECT_EQ(run(KeychainManager::load(releaseKey)), std::nullopt);
    EXPECT_TRUE(currentItems(releaseKey).isEmpty());
    EXPECT_EQ(kit::items(kReleaseService, releaseKey).size(), 1);

    // Bytes that are not UTF-8 are no text.
    for (const QByteArray& bytes : {QByteArray("\xff\xfe"), QByteArray("abc\xe2\x82"), QByteArray("\xc0\xaf")}) {
        // None of the three is valid UTF-8: FF and FE never occur in it, E2 82 begins a three-byte
        // sequence that ends too early, and C0 AF is an overlong form. The items exist, so the
        // absent result comes from decoding, and it is not logged.
        const QString key = newKey();
        ASSERT_TRUE(kit::putItem(loginCollection, KeychainManager::currentService(), key, bytes));
        EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt) << bytes.toHex().toStdString();
        EXPECT_EQ(run(KeychainManager::loadSilently(key)), std::nullopt) << bytes.toHex().toStdString();
    }
    EXPECT_TRUE(keychainLog().isEmpty()) << keychainLog().join(u'\n').toStdString();
}

TEST_F(KeychainTest, SilentReadOfALockedItemIsAbsentUnloggedAndNeverUsesOlderCopies)
{
    const QString key = newKey();
    const QString value = secretValue();
    const QString collection = makeExtraCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(kit::putItem(collection, KeychainManager::currentService(), key, value.toUtf8()));
    ASSERT_TRUE(kit::lockCollection(collection));
    // An older copy of the key must not stand in for the locked one.
    const QString older = secretValue(QStringLiteral("older"));
    writeLegacyFile(QJsonObject{{key, older}});
    const QByteArray legacyBefore = legacyFileBytes();

    EXPECT_EQ(run(KeychainManager::loadSilently(key)), std::nullopt);
    EXPECT_TRUE(keychainLog().isEmpty()) << keychainLog().join(u'\n').toStdString();
    // Unchanged bytes show that no migration was started from the legacy file. A locked item
    // counts as present but unreadable; were it treated as missing, the older value would take its
    // place.
    EXPECT_EQ(legacyFileBytes(), legacyBefore);
    ASSERT_EQ(currentItems(key).size(), 1);
    EXPECT_TRUE(currentItems(key)[0].locked);

    ASSERT_TRUE(kit::unlockCollection(collection, kPassword));
    EXPECT_EQ(run(KeychainManager::loadSilently(key)), value);
}

TEST_F(KeychainTest, InteractiveReadOfAnItemThatStaysLockedIsAbsentAndLogged)
{
    // Nobody unlocks the collection: the test session's prompter has no
    // display, so the Secret Service reports the prompt dismissed (with a
    // working prompter, the time limit ends the wait instead).
    const QString key = newKey();
    const QString collection = makeExtraCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(kit::putItem(collection, KeychainManager::currentService(), key, secretValue().toUtf8()));
    ASSERT_TRUE(kit::lockCollection(collection));
    secret::setTimeLimitsForTesting(0ms, 1500ms);

    EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt);
    const QStringList log = keychainLog();
    ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
    // Two outcomes are right, depending on the prompter: userCanceled when the prompt is
    // dismissed, ioError when the limit ends the wait.
    EXPECT_TRUE(log[0] == QStringLiteral("WARN Keychain load failed for account=%1 service=%2 status=%3")
                              .arg(key, KeychainManager::currentService())
                              .arg(secret::status::userCanceled) ||
                log[0] == QStringLiteral("WARN Keychain load failed for account=%1 service=%2 status=%3")
                              .arg(key, KeychainManager::currentService())
                              .arg(secret::status::ioError))
        << log[0].toStdString();
    EXPECT_TRUE(currentItems(key)[0].locked);
}


TEST_F(KeychainTest, ServiceThatStopsAnsweringEndsEachCallAtItsTimeLimitWithoutBlockingTheCaller)
{
    const QString key = newKey();
    const QString oldValue = secretValue(QStringLiteral("old")), newValue = secretValue(QStringLiteral("new"));
    ASSERT_EQ(run(KeychainManager::save(key, oldValue)), std::nullopt);
    secret::setTimeLimitsForTesting(1000ms, 1000ms);

    std::optional<QString> loaded, loadedSilently;
    std::optional<KeychainError> saveError, removeError;
    int ticks = 0;
    {
        // The service is stopped for the length of this block and answers again when the object
        // goes out of scope, before the results are checked.
        kit::StoppedService stopped;
        ASSERT_TRUE(stopped.stopped());
        // The GUI thread keeps running its event loop meanwhile.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(50);
        loaded = run(KeychainManager::load(key));
        loadedSilently = run(KeychainManager::loadSilently(key));
        saveError = run(KeychainManager::save(key, newValue));
        removeError = run(KeychainManager::remove(key));
    }
    EXPECT_EQ(loaded, std::nullopt);
    EXPECT_EQ(loadedSilently, std::nullopt);
    EXPECT_EQ(saveError, KeychainError(KeychainError::Kind::saveFailed, secret::status::ioError));
    EXPECT_EQ(removeError, KeychainError(KeychainError::Kind::deleteFailed, secret::status::ioError));
    // Four calls of about one second each leave room for about 80 ticks of 50 ms. Asking for 20
    // allows for a slow machine, yet a thread blocked for the whole wait would give almost none.
    EXPECT_GE(ticks, 20);

    const QString service = KeychainManager::currentService();
    const QString timedOut = QString::number(secret::status::ioError);
    // The four calls were awaited one after another, so the order of the lines is fixed. The
    // silent read logs here, unlike for a locked item: a service that does not answer is a
    // failure.
    EXPECT_EQ(keychainLog(),
              (QStringList{
                  QStringLiteral("WARN Keychain load failed for account=%1 service=%2 status=%3").arg(key, service, timedOut),
                  QStringLiteral("WARN Keychain load failed for account=%1 service=%2 status=%3").arg(key, service, timedOut),
                  QStringLiteral("ERROR Keychain save failed for account=%1 status=%2").arg(key, timedOut),
                  QStringLiteral("ERROR Keychain delete failed for account=%1 status=%2").arg(key, timedOut),
              }));

    // Answering again, the service still holds the old value.
    secret::setTimeLimitsForTesting(0ms, 0ms);
    EXPECT_EQ(run(KeychainManager::load(key)), oldValue);
}

TEST_F(KeychainTest, AServiceThatDoesNotAnswerIsGivenUpAfterTheAnswerLimitNotAfterAPromptsLimit)
{
    const QString key = newKey();
    const QString oldValue = secretValue(QStringLiteral("old"));
    ASSERT_EQ(run(KeychainManager::save(key, oldValue)), std::nullopt);
    // A prompt may keep a call for ten minutes; a request that shows none
    // must be answered within 300 ms.
    secret::setTimeLimitsForTesting(10min, 10min, 300ms);
    const QString service = KeychainManager::currentService();
    struct Outcome {
        const char* call;
        std::int32_t status;
        QString text;
    };
    // Outcomes are collected while the service is stopped and compared after it runs again. Two
    // interaction modes with three calls each give six entries, about 1.8 seconds at 300 ms a
    // call.
    QList<Outcome> outcomes;
    {
        kit::StoppedService stopped;
        ASSERT_TRUE(stopped.stopped());
        // These calls go to the store directly and block, which gives access to the status and the
        // text of the failure. Both modes must obey the answer limit: with no prompt shown, the
        // ten minutes must not come into play.
        for (const secret::Interaction interaction : {secret::Interaction::allowed, secret::Interaction::forbidden}) {
            const secret::Result stored =
                secret::store(service, key, secretValue(QStringLiteral("new")).toUtf8(), interaction);
            outcomes.append({"store", stored.status, stored.text});
            const secret::LookupResult found = secret::lookup(service, key, interaction);
            outcomes.append({"lookup", found.status, found.text});
            const secret::Result cleared = secret::clear(service, key, interaction);
            outcomes.append({"clear", cleared.status, cleared.text});
        }
    }
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.call);
        EXPECT_EQ(outcome.status, secret::status::ioError);
        EXPECT_EQ(outcome.text, QStringLiteral("The Secret Service did not answer within 300 ms"));
    }
    // Answering again, the service still holds the old value.
    secret::setTimeLimitsForTesting(0ms, 0ms);
    EXPECT_EQ(run(KeychainManager::load(key)), oldValue);
}

TEST_F(KeychainTest, QuittingWhileACallWaitsEndsTheCallBeforeTheLoggerAndExitsCleanly)
{
    const QString key = newKey();
    const qint64 service = kit::servicePid();
    ASSERT_GT(service, 0);
    // The probe stops the Secret Service; it answers again whatever happens.
    struct Resume {
        // SIGCONT does nothing to stop or end a process that is already running, so it does not
        // matter whether the probe got as far as stopping the service.
        qint64 pid;
        ~Resume() { ::kill(pid_t(pid), SIGCONT); }
    } resume{service};

    // Declared after resume, so it is destroyed first: a probe still running is killed before the
    // service is resumed.
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(KELM_KEYCHAIN_QUIT_PROBE),
                {home.path() + QStringLiteral("/Logs"), key, QString::number(service)});
    ASSERT_TRUE(probe.waitForStarted());
    // The call's own limit is two minutes: only quitting can end it sooner.
    const bool ended = probe.waitForFinished(60'000);
    if (!ended)
        probe.kill();
    ASSERT_TRUE(ended) << "the waiting keychain call held the quit up";
    // A crash while quitting would show as CrashExit, where the exit code has no meaning. In the
    // log, userCanceled and not ioError marks a call ended by the quit.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);

    // The call ended, and said so, while the logger was still there.
    EXPECT_EQ(keychainLog(), QStringList{QStringLiteral("WARN Keychain load failed for account=%1 service=%2 status=%3")
                                             .arg(key, KeychainManager::currentService())
                                             .arg(secret::status::userCanceled)});
}

// "Save API Key" then "−" on a slow keychain: the delete must not look for
// the item before the save has written it, or the new key stays behind.
TEST_F(KeychainTest, CallsOfOneKeyRunInTheOrderTheyWereMade)
{
    struct Case {
        const char* what;
        bool saveFirst;
        std::optional<QString> left; // what the key holds after both
    };
    const QString value = secretValue(QStringLiteral("new"));
    const Case cases[] = {
        {"save, then delete", true, std::nullopt},
        {"delete, then save", false, value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString key = newKey();
        std::optional<QCoro::Task<std::optional<KeychainError>>> first, second;
        {
            // Both calls reach the Secret Service while it does not answer.
            kit::StoppedService stopped;
            ASSERT_TRUE(stopped.stopped());
            // The call starts when it is made, not when it is awaited, so the order of these two
            // lines is the order that has to hold.
            first = c.saveFirst ? KeychainManager::save(key, value) : KeychainManager::remove(key);
            second = c.saveFirst ? KeychainManager::remove(key) : KeychainManager::save(key, value);
            // The pause gives both calls time to get going, so that they are waiting together when
            // the service resumes and a wrong order could show.
            QThread::msleep(300);
        }
        EXPECT_EQ(run(std::move(*first)), std::nullopt);
        EXPECT_EQ(run(std::move(*second)), std::nullopt);
        EXPECT_EQ(run(KeychainManager::loadSilently(key)), c.left);
        EXPECT_EQ(currentItems(key).size(), c.left ? 1 : 0);
    }
}

// An unlock prompt shown and left open until the call's time limit: the call
// gives up without dismissing it (gnome-keyring aborts when an unlock prompt
// on screen is dismissed, and a new, locked daemon starts), so the Secret
// Service carries on: the same process, its unlocked collections still
// unlocked, the prompt left for the user, whose "Cancel" ends it.
// Ends the session's running prompter, if any: the next prompt starts one
// with the activation environment as it is then.
void endSessionPrompter()
{
    QProcess owner;
    owner.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                 QStringLiteral("org.gnome.keyring.SystemPrompter")});
    owner.waitForFinished(5000);
    // "(uint32 1234,)"
    const QByteArray answer = owner.readAllStandardOutput();
    // For "(uint32 1234,)" the match is at 1, so the text from 8 on is "1234,)" and the part
    // before the comma is 1234. When nobody owns the name there is no match and the result is 0.
    const qsizetype at = answer.indexOf("uint32 ");
    const pid_t prompter = at < 0 ? 0 : pid_t(answer.mid(at + 7).split(',').first().toLongLong());
    // The test for > 0 matters: kill() with 0 would signal this process's whole group. After
    // SIGTERM, signal 0 asks whether the process still exists, for up to 50 rounds of 50 ms, 2.5
    // seconds, since the next prompt could otherwise reach the old prompter.
    if (prompter > 0 && ::kill(prompter, SIGTERM) == 0) {
        for (int i = 0; i < 50 && ::kill(prompter, 0) == 0; ++i)
            QThread::msleep(50);
    }
}

TEST_F(KeychainTest, APromptLeftOpenUntilTheTimeLimitIsGivenUpAndTheServiceCarriesOn)
{
    // The session's prompter gets the display, so the prompt is shown: one
    // still running from an earlier prompt (started without it) ends first.
    endSessionPrompter();
    // The session bus starts services with its own activation environment, so the display has to
    // be put there; this process's own environment does not reach the prompter.
    ASSERT_EQ(QProcess::execute(QStringLiteral("dbus-update-activation-environment"),
                                {QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY")}),
              0);
    // A destructor undoes the display setting even when an assertion ends the test early. It runs
    // before TearDown(), so the prompt is dealt with before the extra collection is unlocked and
    // deleted.
    struct NoDisplay {
        ~NoDisplay()
        {
            // The prompt, if still shown, is cancelled as a user does.
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
            QProcess::execute(QStringLiteral("dbus-update-activation-environment"), {QStringLiteral("DISPLAY=")});
            // The prompter this test had started with the display ends, so
            // the next prompt of the session is dismissed at once again.
            endSessionPrompter();
        }
    } noDisplay;
    const QString key = newKey();
    const QString collection = makeExtraCollection();
    ASSERT_FALSE(collection.isEmpty());
    ASSERT_TRUE(kit::putItem(collection, KeychainManager::currentService(), key, secretValue().toUtf8()));
    ASSERT_TRUE(kit::lockCollection(collection));
    // A second value in the login collection, which stays unlocked. If the service were replaced
    // by a new, locked one, this value could not be read silently at the end.
    const QString kept = newKey();
    ASSERT_EQ(run(KeychainManager::save(kept, QStringLiteral("kept"))), std::nullopt);
    const qint64 service = kit::servicePid();
    ASSERT_GT(service, 0);
    secret::setTimeLimitsForTesting(0ms, 3000ms);

    // The windows on the display, to see the prompt's come.
    const auto windows = [] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral(".")});
        search.waitForFinished(5000);
        return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const QStringList before = windows();
    // The call is under way from here on another thread, which is why the sleeping loop below does
    // not hold it up.
    QCoro::Task<std::optional<QString>> loading = KeychainManager::load(key);
    bool promptShown = false;
    // The sleeps add up to at most 2.5 seconds, less than the 3-second limit of the call, so the
    // prompt is looked for while it should still be open.
    for (int i = 0; i < 25 && !promptShown; ++i) {
        QThread::msleep(100);
        for (const QString& window : windows())
            promptShown = promptShown || !before.contains(window);
    }
    EXPECT_TRUE(promptShown) << "no unlock prompt was shown";
    EXPECT_EQ(run(std::move(loading)), std::nullopt);
    QThread::msleep(1500);
    // Two checks, as each covers a different case: signal 0 shows that the old process exists,
    // servicePid() shows that it is still the one in charge.
    EXPECT_EQ(::kill(pid_t(service), 0), 0) << "the Secret Service ended";
    EXPECT_EQ(kit::servicePid(), service) << "another Secret Service took over";
    EXPECT_EQ(run(KeychainManager::loadSilently(kept)), QStringLiteral("kept")) << "the login collection is locked";

    // The user cancels the prompt left open: the service carries on too.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    QThread::msleep(1000);
    EXPECT_EQ(kit::servicePid(), service);
    const auto items = currentItems(key);
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items.first().locked);
}

TEST_F(KeychainTest, FailedSaveLeavesTheOldValueReadable)
{
    const QString key = newKey();
    const QString oldValue = secretValue(QStringLiteral("old")), newValue = secretValue(QStringLiteral("new"));
    ASSERT_EQ(run(KeychainManager::save(key, oldValue)), std::nullopt);

    // The default collection becomes a locked one that nobody unlocks; the
    // old item stays in the (unlocked) login collection, where a save that
    // first removed it would succeed.
    const QString locked = makeExtraCollection();
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_TRUE(kit::lockCollection(locked));
    ASSERT_TRUE(kit::setDefaultCollection(locked));
    secret::setTimeLimitsForTesting(0ms, 1500ms);

    const std::optional<KeychainError> error = run(KeychainManager::save(key, newValue));
    ASSERT_TRUE(kit::setDefaultCollection(loginCollection));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), KeychainError::Kind::saveFailed);
    EXPECT_TRUE(error->status() == secret::status::userCanceled || error->status() == secret::status::ioError)
        << error->status();
    EXPECT_EQ(error->description(), QStringLiteral("Failed to save to Keychain (status: %1)").arg(error->status()));
    EXPECT_EQ(keychainLog(), QStringList{QStringLiteral("ERROR Keychain save failed for account=%1 status=%2")
                                             .arg(key)
                                             .arg(error->status())});

    EXPECT_EQ(run(KeychainManager::load(key)), oldValue);
    const auto stored = currentItems(key);
    // One item with the old bytes: the failed save neither removed the old value nor left a new
    // one beside it.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].value, oldValue.toUtf8());
}

TEST_F(KeychainTest, LegacyFileEntryMovesIntoTheCurrentService)
{
    // The two cases differ in what has to happen to the file: with another key in it the file is
    // rewritten without the moved one, and with nothing left it is deleted.
    struct Case {
        const char* name;
        bool otherMembers;
    } cases[] = {{"among other keys", true}, {"as the last key", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = newKey(), other = newKey();
        const QString value = secretValue(), otherValue = secretValue();
        QJsonObject members{{key, value}};
        if (c.otherMembers)
            members.insert(other, otherValue);
        writeLegacyFile(members);
        // The log grows over both cases, so each looks at the lines after this count. The second
        // case starts at 1, the line of the first.
        const qsizetype logBefore = keychainLog().size();

        EXPECT_EQ(run(KeychainManager::loadSilently(key)), value);
        EXPECT_EQ(keychainLog().mid(logBefore),
                  QStringList{QStringLiteral("NOTICE Migrating legacy keychain value for account=%1").arg(key)});
        const auto stored = currentItems(key);
        ASSERT_EQ(stored.size(), 1);
        EXPECT_EQ(stored[0].value, value.toUtf8());
        if (c.otherMembers) {
            EXPECT_EQ(legacyFileMembers(), (QJsonObject{{other, otherValue}}));
            // In Qt's permission bits 0x0070 is the group and 0x0007 is others, so the mask must
            // give 0. The file was written readable for both, so this fails if the rewrite keeps
            // the old permissions.
            EXPECT_EQ(QFileInfo(legacyPath()).permissions() & 0x0077, 0) << "the rewritten file is private";
        } else {
            EXPECT_FALSE(QFileInfo::exists(legacyPath()));
        }

        // Read from the current service from now on, quietly.
        EXPECT_EQ(run(KeychainManager::load(key)), value);
        EXPECT_EQ(keychainLog().size(), logBefore + 1);
        QFile::remove(legacyPath());
    }
}

TEST_F(KeychainTest, LegacyFileThatIsNotAnObjectOfTextsIsIgnoredAndLeftAlone)
{
    const QString key = newKey();
    const QString value = secretValue();
    // The fourth file holds a usable text for the key, but one null beside it makes the whole file
    // unusable. The fifth is valid and has no entry for the key. The others are no JSON, an array,
    // a number as the value, and an empty file.
    const QByteArray files[] = {
        QByteArray("not json at all ") + value.toUtf8(),
        QByteArray("[\"") + value.toUtf8() + "\"]",
        QStringLiteral(R"({"%1": 5})").arg(key).toUtf8(),
        QStringLiteral(R"({"%1": "%2", "other": null})").arg(key, value).toUtf8(),
        QStringLiteral(R"({"other": "%1"})").arg(value).toUtf8(),
        QByteArray(),
    };
    for (const QByteArray& contents : files) {
        writeLegacyFile(contents);
        EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt) << contents.toStdString();
        EXPECT_EQ(legacyFileBytes(), contents);
    }
    EXPECT_TRUE(currentItems(key).isEmpty());
    EXPECT_TRUE(keychainLog().isEmpty()) << keychainLog().join(u'\n').toStdString();
}

TEST_F(KeychainTest, SharedServiceValueMovesAndADeletedKeyStaysDeleted)
{
    const QString key = newKey(), other = newKey();
    const QString shared = secretValue(QStringLiteral("shared")), older = secretValue(QStringLiteral("older"));
    const QString otherValue = secretValue();
    ASSERT_TRUE(kit::putItem(loginCollection, KeychainManager::sharedService(), key, shared.toUtf8()));
    writeLegacyFile(QJsonObject{{key, older}, {other, otherValue}});

    // Two older places hold different values for the key, so the result shows their order: the
    // shared service comes before the legacy file.
    EXPECT_EQ(run(KeychainManager::load(key)), shared);
    EXPECT_EQ(keychainLog(), QStringList{QStringLiteral("NOTICE Migrating shared keychain value for account=%1 "
                                                        "into service=io.kelm.Kelm.dev")
                                             .arg(key)});
    const auto stored = currentItems(key);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].value, shared.toUtf8());
    // Moved: neither older copy is left to come back.
    EXPECT_TRUE(kit::items(KeychainManager::sharedService(), key).isEmpty());
    // The entry for the key is gone although its value was not the one moved, while the other key
    // stays.
    EXPECT_EQ(legacyFileMembers(), (QJsonObject{{other, otherValue}}));

    EXPECT_EQ(run(KeychainManager::remove(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::loadSilently(key)), std::nullopt);
}

TEST_F(KeychainTest, DeleteAlsoRemovesOlderCopiesOfTheKey)
{
    // A key saved before it was ever read still has its older copies; once
    // deleted, they must not bring it back.
    const QString key = newKey(), other = newKey();
    const QString otherValue = secretValue();
    ASSERT_TRUE(kit::putItem(loginCollection, KeychainManager::sharedService(), key, secretValue().toUtf8()));
    writeLegacyFile(QJsonObject{{key, secretValue()}, {other, otherValue}});
    // The save comes without a read before it, so no migration has run and three places hold the
    // key when remove() is called. That one call has to empty them all.
    ASSERT_EQ(run(KeychainManager::save(key, secretValue())), std::nullopt);

    EXPECT_EQ(run(KeychainManager::remove(key)), std::nullopt);
    EXPECT_EQ(run(KeychainManager::load(key)), std::nullopt);
    EXPECT_TRUE(currentItems(key).isEmpty());
    EXPECT_TRUE(kit::items(KeychainManager::sharedService(), key).isEmpty());
    EXPECT_EQ(legacyFileMembers(), (QJsonObject{{other, otherValue}}));
}

TEST_F(KeychainTest, MigrationWhoseSaveFailsReturnsTheValueAndKeepsTheOlderCopy)
{
    // A silent read may not unlock the default collection to write the copy;
    // the value is still returned, and its older copy must stay.
    const QString locked = makeExtraCollection();
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_TRUE(kit::lockCollection(locked));

    const QString sharedKey = newKey(), legacyKey = newKey();
    const QString sharedValue = secretValue(), legacyValue = secretValue();
    ASSERT_TRUE(kit::putItem(loginCollection, KeychainManager::sharedService(), sharedKey, sharedValue.toUtf8()));
    writeLegacyFile(QJsonObject{{legacyKey, legacyValue}});
    const QByteArray legacyBefore = legacyFileBytes();

    ASSERT_TRUE(kit::setDefaultCollection(locked));
    const std::optional<QString> fromShared = run(KeychainManager::loadSilently(sharedKey));
    const std::optional<QString> fromLegacy = run(KeychainManager::loadSilently(legacyKey));
    ASSERT_TRUE(kit::setDefaultCollection(loginCollection));

    // The order inside a migration shows here: the copy is written first and the older one removed
    // after success. The other way round, a failed write would lose the value.
    EXPECT_EQ(fromShared, sharedValue);
    EXPECT_EQ(fromLegacy, legacyValue);
    EXPECT_EQ(kit::items(KeychainManager::sharedService(), sharedKey).size(), 1);
    EXPECT_EQ(legacyFileBytes(), legacyBefore);
    EXPECT_TRUE(currentItems(sharedKey).isEmpty());
    EXPECT_TRUE(currentItems(legacyKey).isEmpty());
    // interactionNotAllowed, not userCanceled: the silent read passes its ban on prompts on to the
    // save it makes, so no prompt is shown.
    const QString failed = QString::number(secret::status::interactionNotAllowed);
    EXPECT_EQ(keychainLog(),
              (QStringList{
                  QStringLiteral("NOTICE Migrating shared keychain value for account=%1 into service=io.kelm.Kelm.dev")
                      .arg(sharedKey),
                  QStringLiteral("ERROR Keychain save failed for account=%1 status=%2").arg(sharedKey, failed),
                  QStringLiteral("NOTICE Migrating legacy keychain value for account=%1").arg(legacyKey),
                  QStringLiteral("ERROR Keychain save failed for account=%1 status=%2").arg(legacyKey, failed),
              }));
}

TEST_F(KeychainTest, ConcurrentMigrationsEmptyTheLegacyFile)
{
    QJsonObject members;
    QList<QPair<QString, QString>> expected;
    // Eight keys share one file, and each migration takes its own entry out of it. If two of them
    // rewrote the file from the same earlier contents, one would bring back the entry the other
    // had removed.
    for (int i = 0; i < 8; ++i) {
        expected.append({newKey(), secretValue()});
        members.insert(expected.last().first, expected.last().second);
    }
    writeLegacyFile(members);

    // Tasks start at once and run side by side on the keychain's workers.
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const auto& [key, value] : std::as_const(expected))
        tasks.push_back(KeychainManager::load(key));
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_EQ(run(std::move(tasks[size_t(i)])), expected[i].second);

    // The file is deleted by the migration that takes out the last entry, whichever that is, so
    // its absence shows that no removal was lost.
    EXPECT_FALSE(QFileInfo::exists(legacyPath())) << legacyFileBytes().toStdString();
    for (const auto& [key, value] : std::as_const(expected)) {
        const auto stored = currentItems(key);
        ASSERT_EQ(stored.size(), 1);
        EXPECT_EQ(stored[0].value, value.toUtf8());
    }
}

TEST_F(KeychainTest, SecretStoreStatusesForMissingAndLockedItems)
{
    const QString service = KeychainManager::currentService();
    const QString missing = newKey();
    // The store reports a missing item by a status of its own. The manager turns it into an absent
    // value for reads and success for deletes, as the tests above expect.
    EXPECT_EQ(secret::lookup(service, missing, secret::Interaction::forbidden).status, secret::status::itemNotFound);
    EXPECT_EQ(secret::lookup(service, missing, secret::Interaction::allowed).status, secret::status::itemNotFound);
    EXPECT_EQ(secret::clear(service, missing, secret::Interaction::forbidden).status, secret::status::itemNotFound);

    const QString key = newKey();
    const QString collection = makeExtraCollection();
    ASSERT_TRUE(kit::putItem(collection, service, key, secretValue().toUtf8()));
    ASSERT_TRUE(kit::lockCollection(collection));
    // A locked item gets a different status from a missing one. The silent read depends on that
    // difference to leave older copies alone.
    EXPECT_EQ(secret::lookup(service, key, secret::Interaction::forbidden).status,
              secret::status::interactionNotAllowed);
    EXPECT_EQ(secret::clear(service, key, secret::Interaction::forbidden).status,
              secret::status::interactionNotAllowed);
    EXPECT_EQ(kit::items(service, key).size(), 1);
}
