#include "Core/KeychainManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "platform/secret/SecretStore.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPromise>
#include <QSaveFile>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#ifndef KELM_RELEASE_BUILD
#define KELM_RELEASE_BUILD 0
#endif
#ifndef KELM_VERSION
#define KELM_VERSION "0.0.0"
#endif

namespace {

const FeatureLogger keychainLog(QStringLiteral("Keychain"));

using secret::Interaction;

// Keychain calls wait on D-Bus and sometimes on the user; a few threads of
// their own keep them off the GUI thread and out of the global pool.
QThreadPool* keychainPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool; // drained by shutDown(), never destroyed
        p->setMaxThreadCount(4);
        p->setExpiryTimeout(30'000);
        return p;
    }();
    return pool;
}

std::atomic<bool> g_shutDown{false};

// The calls of one key run one after another, in the order they were made:
// "save" then "delete" of one record on a slow keychain must not have the
// delete look before the save has written (the new key would stay behind).
// Calls of different keys still run side by side.
class KeyedQueue {
public:
    void run(const QString& key, std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            std::deque<std::function<void()>>& queue = m_queues[key];
            queue.push_back(std::move(job));
            if (queue.size() > 1)
                return; // the call before it runs this one when it ends
        }
        keychainPool()->start([this, key] { drain(key); });
    }

private:
    void drain(const QString& key)
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                job = m_queues[key].front();
            }
            job();
            std::lock_guard lock(m_mutex);
            std::deque<std::function<void()>>& queue = m_queues[key];
            queue.pop_front();
            if (queue.empty()) {
                m_queues.erase(key);
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::map<QString, std::deque<std::function<void()>>> m_queues;
};

KeyedQueue& keyedQueue()
{
    static auto* queue = new KeyedQueue; // used by pool threads until the end
    return *queue;
}

// Runs `work` for `key` behind the key's earlier calls; its result comes
// through the future.
template <typename Work>
auto inOrder(const QString& key, Work work) -> QFuture<decltype(work())>
{
    using T = decltype(work());
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    keyedQueue().run(key, [promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// Only text that is valid UTF-8 throughout counts as a value; a leading byte
// order mark is part of the value.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

// One read of one service. `missing` is true only when the service said
// plainly that it holds no such item: anything else (a locked item, a refused
// prompt, a failure) must not let an older copy take the key's place.
struct ServiceRead {
    std::optional<QString> value;
    bool missing = false;
};

ServiceRead loadValue(const QString& service, const QString& key, Interaction interaction)
{
    const secret::LookupResult result = secret::lookup(service, key, interaction);
    if (result.found())
        return {decodeUtf8(result.value), false};
    if (result.status == secret::status::itemNotFound)
        return {std::nullopt, true};
    if (result.status == secret::status::interactionNotAllowed && interaction == Interaction::forbidden)
        return {};
    keychainLog.warning([&] {
        return QStringLiteral("Keychain load failed for account=%1 service=%2 status=%3")
            .arg(key, service)
            .arg(result.status);
    });
    return {};
}

std::optional<KeychainError> saveValue(const QString& key, const QString& value, Interaction interaction)
{
    const secret::Result result =
        secret::store(KeychainManager::currentService(), key, value.toUtf8(), interaction);
    if (result.ok())
        return std::nullopt;
    keychainLog.error([&] {
        return QStringLiteral("Keychain save failed for account=%1 status=%2").arg(key).arg(result.status);
    });
    return KeychainError(KeychainError::Kind::saveFailed, result.status);
}

// --- the older key file -------------------------------------------------------

// Every read-modify-write of the file holds this, so two keys moved out at
// the same time can't undo each other's removal.
QMutex g_legacyFileMutex;

// The file's members when it holds one JSON object of texts; nothing when it
// is missing, unreadable or anything else.
std::optional<QJsonObject> readLegacyFile()
{
    QFile file(KeychainManager::legacyKeyFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    return object;
}

std::optional<QString> legacyValue(const QString& key)
{
    QMutexLocker lock(&g_legacyFileMutex);
    const std::optional<QJsonObject> members = readLegacyFile();
    if (!members || !members->contains(key))
        return std::nullopt;
    return members->value(key).toString();
}

// Drops one key from the file; the file goes when its last key does.
// Failures are ignored: the value already lives in the current service.
void removeLegacyKey(const QString& key)
{
    QMutexLocker lock(&g_legacyFileMutex);
    std::optional<QJsonObject> members = readLegacyFile();
    if (!members || !members->contains(key))
        return;
    members->remove(key);
    const QString path = KeychainManager::legacyKeyFilePath();
    if (members->isEmpty()) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The file holds secrets: readable by its owner only.
    ::fchmod(file.handle(), 0600);
    file.write(QJsonDocument(*members).toJson(QJsonDocument::Compact));
    file.commit();
}

// --- load and delete ------------------------------------------------------------

std::optional<QString> loadWith(const QString& key, Interaction interaction)
{
    const QString current = KeychainManager::currentService();
    const ServiceRead fromCurrent = loadValue(current, key, interaction);
    if (fromCurrent.value || !fromCurrent.missing)
        return fromCurrent.value;

    const QString shared = KeychainManager::sharedService();
    const ServiceRead fromShared = loadValue(shared, key, Interaction::forbidden);
    if (fromShared.value) {
        keychainLog.notice([&] {
            return QStringLiteral("Migrating shared keychain value for account=%1 into service=%2").arg(key, current);
        });
        if (!saveValue(key, *fromShared.value, interaction)) {
            // Moved, not copied: the older item (and an even older file
            // entry) must not bring the key back after it is deleted.
            const secret::Result removed = secret::clear(shared, key, Interaction::forbidden);
            if (!removed.ok() && removed.status != secret::status::itemNotFound) {
                keychainLog.warning([&] {
                    return QStringLiteral("Keychain could not remove migrated value for account=%1 service=%2 status=%3")
                        .arg(key, shared)
                        .arg(removed.status);
                });
            }
            removeLegacyKey(key);
        }
        return fromShared.value;
    }
    if (!fromShared.missing)
        return std::nullopt;

    if (const std::optional<QString> value = legacyValue(key)) {
        keychainLog.notice([&] { return QStringLiteral("Migrating legacy keychain value for account=%1").arg(key); });
        if (!saveValue(key, *value, interaction))
            removeLegacyKey(key);
        return value;
    }
    return std::nullopt;
}

} // namespace

QString KeychainError::description() const
{
    const QString prefix = m_kind == Kind::saveFailed ? QStringLiteral("Failed to save to Keychain (status: ")
                                                      : QStringLiteral("Failed to delete from Keychain (status: ");
    return prefix + QString::number(m_status) + QLatin1Char(')');
}

namespace KeychainManager {

bool isDevelopmentBuild()
{
    return !KELM_RELEASE_BUILD || QLatin1String(KELM_VERSION) == QLatin1String("0.0.0");
}

QString sharedService()
{
    return QString::fromLatin1(KelmPaths::bundleIdentifier);
}

QString currentService()
{
    return sharedService() + (isDevelopmentBuild() ? QStringLiteral(".dev") : QStringLiteral(".release"));
}

QString legacyKeyFilePath()
{
    return KelmPaths::dataDirectory() + QStringLiteral("/.keys");
}

std::optional<QString> loadBlocking(const QString& key)
{
    return loadWith(key, Interaction::allowed);
}

std::optional<QString> loadSilentlyBlocking(const QString& key)
{
    return loadWith(key, Interaction::forbidden);
}

std::optional<KeychainError> saveBlocking(const QString& key, const QString& value)
{
    return saveValue(key, value, Interaction::allowed);
}

std::optional<KeychainError> removeBlocking(const QString& key)
{
    const secret::Result result = secret::clear(currentService(), key, Interaction::allowed);
    if (!result.ok() && result.status != secret::status::itemNotFound) {
        keychainLog.error([&] {
            return QStringLiteral("Keychain delete failed for account=%1 status=%2").arg(key).arg(result.status);
        });
        return KeychainError(KeychainError::Kind::deleteFailed, result.status);
    }
    // A deleted key must not come back from the older storage on the next
    // read, so any copy left there goes too.
    secret::clear(sharedService(), key, Interaction::allowed);
    removeLegacyKey(key);
    return std::nullopt;
}

Availability availabilityBlocking()
{
    // Any account will do: only whether the service answers matters.
    const secret::LookupResult result =
        secret::lookup(currentService(), QStringLiteral("availability-probe"), Interaction::forbidden);
    if (result.status == secret::status::notAvailable)
        return Availability::notRunning;
    if (result.status == secret::status::ioError)
        return Availability::notAnswering;
    return Availability::available;
}

bool isAvailableBlocking()
{
    return availabilityBlocking() == Availability::available;
}

// g++ 12 destroys temporaries inside a co_await expression twice (a lambda
// with captures among them), so each future is made in a statement of its own.

void shutDown()
{
    g_shutDown = true;
    secret::close();
    // Every job now ends within a couple of seconds; the bound only guards
    // against a file system that hangs.
    keychainPool()->waitForDone(10'000);
}

QCoro::Task<std::optional<QString>> load(QString key)
{
    if (g_shutDown)
        co_return std::nullopt;
    auto future = inOrder(key, [key] { return loadBlocking(key); });
    std::optional<QString> value = co_await future;
    co_return value;
}

QCoro::Task<std::optional<QString>> loadSilently(QString key)
{
    if (g_shutDown)
        co_return std::nullopt;
    auto future = inOrder(key, [key] { return loadSilentlyBlocking(key); });
    std::optional<QString> value = co_await future;
    co_return value;
}

QCoro::Task<std::optional<KeychainError>> save(QString key, QString value)
{
    if (g_shutDown)
        co_return KeychainError(KeychainError::Kind::saveFailed, secret::status::userCanceled);
    auto future = inOrder(key, [key, value] { return saveBlocking(key, value); });
    std::optional<KeychainError> error = co_await future;
    co_return error;
}

QCoro::Task<bool> isAvailable()
{
    auto future = QtConcurrent::run(keychainPool(), [] { return isAvailableBlocking(); });
    const bool available = co_await future;
    co_return available;
}

QCoro::Task<Availability> availability()
{
    auto future = QtConcurrent::run(keychainPool(), [] { return availabilityBlocking(); });
    const Availability answer = co_await future;
    co_return answer;
}

QCoro::Task<std::optional<KeychainError>> remove(QString key)
{
    if (g_shutDown)
        co_return KeychainError(KeychainError::Kind::deleteFailed, secret::status::userCanceled);
    auto future = inOrder(key, [key] { return removeBlocking(key); });
    std::optional<KeychainError> error = co_await future;
    co_return error;
}

} // namespace KeychainManager
