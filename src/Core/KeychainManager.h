#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

// A failed write to the keychain, with the status number it reported.
class KeychainError {
public:
    enum class Kind { saveFailed, deleteFailed };

    KeychainError(Kind kind, std::int32_t status)
        : m_kind(kind)
        , m_status(status)
    {
    }

    Kind kind() const { return m_kind; }
    std::int32_t status() const { return m_status; }

    // "Failed to save to Keychain (status: -25308)" and the like; shown to
    // the user.
    QString description() const;

    bool operator==(const KeychainError&) const = default;

private:
    Kind m_kind;
    std::int32_t m_status;
};

// Kelm's secrets (provider API keys, MCP OAuth tokens, client information and
// client secrets) in the Secret Service. One text per key; the key is the
// item's account. Development and release builds keep their items apart in
// two services, "io.kelm.Kelm.dev" and "io.kelm.Kelm.release".
//
// A key missing from the current service is looked for in older storage, the
// service "io.kelm.Kelm" and then the ".keys" file in Kelm's data folder; a
// value found there is moved into the current service (removed from where it
// was once the copy is written).
//
// The coroutine functions run on a worker pool and never block the calling
// thread; those of one key run one after another, in the order they were
// called. Values are never logged.
namespace KeychainManager {

// May ask the user to unlock the keychain. Absent when the key is missing or
// can't be read.
QCoro::Task<std::optional<QString>> load(QString key);
// Never asks the user for anything: a locked item reads as absent.
QCoro::Task<std::optional<QString>> loadSilently(QString key);
// Replaces whatever the current service holds for the key. A failed save
// leaves the previous value in place. No value means success.
[[nodiscard]] QCoro::Task<std::optional<KeychainError>> save(QString key, QString value);
// Deletes the key (also from the older storage, so it can't come back from
// there). A missing key is no error. No value means success.
[[nodiscard]] QCoro::Task<std::optional<KeychainError>> remove(QString key);

// Whether a Secret Service answers at all (a locked keyring still counts).
// Never prompts.
QCoro::Task<bool> isAvailable();

// The same, telling a Secret Service that is not running from one that is
// there but does not answer (stopped, hung).
enum class Availability { available, notRunning, notAnswering };
QCoro::Task<Availability> availability();

// The same four as blocking calls, for code that already runs on a worker
// thread. Never call these on the GUI thread.
std::optional<QString> loadBlocking(const QString& key);
std::optional<QString> loadSilentlyBlocking(const QString& key);
[[nodiscard]] std::optional<KeychainError> saveBlocking(const QString& key, const QString& value);
[[nodiscard]] std::optional<KeychainError> removeBlocking(const QString& key);
bool isAvailableBlocking();
Availability availabilityBlocking();

// For quitting, before the logger and the application go: every keychain
// call under way ends now (a pending unlock prompt is dismissed) and the
// worker threads are drained, so none finishes after them. Calls made later
// fail at once. Blocks for at most a few seconds.
void shutDown();

// True for builds made from the source tree (or versioned "0.0.0").
bool isDevelopmentBuild();
// "io.kelm.Kelm.dev" or "io.kelm.Kelm.release".
QString currentService();
// "io.kelm.Kelm": the older service, read only to move values out of it.
QString sharedService();
// "<data folder>/.keys": the older key file, read only to move values out of it.
QString legacyKeyFilePath();

} // namespace KeychainManager
