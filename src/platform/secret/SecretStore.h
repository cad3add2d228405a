#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>

// A small store of secret bytes on the Secret Service (gnome-keyring,
// KWallet) through libsecret. Each item is keyed by two attributes, "service"
// and "account", under Kelm's own schema "io.kelm.Kelm.Secret"; items are
// written to the user's default collection.
//
// Every function here is blocking: it talks D-Bus and may wait for the user
// to answer an unlock prompt. Call them from a worker thread, never from the
// GUI thread. Each call ends within its time limit (a pending prompt is
// dismissed when the limit passes), and a Secret Service that does not answer
// at all within a few seconds is given up then.
namespace secret {

// Status numbers, signed 32-bit. Where the keychain of Kelm's other
// platforms has a code for the same outcome, the same number is used, so
// messages read alike everywhere.
namespace status {
inline constexpr std::int32_t success = 0;
// No item for the service and account.
inline constexpr std::int32_t itemNotFound = -25300;
// The item or the default collection is locked and the call may not ask the
// user to unlock it (or there is no default collection to write to).
inline constexpr std::int32_t interactionNotAllowed = -25308;
// The user dismissed the unlock prompt, or the item stayed locked.
inline constexpr std::int32_t userCanceled = -128;
// No Secret Service answered on the session bus.
inline constexpr std::int32_t notAvailable = -25291;
// The call ran past its time limit, or the bus failed mid-call.
inline constexpr std::int32_t ioError = -36;
// Any other failure the Secret Service reported.
inline constexpr std::int32_t failed = -2070;
} // namespace status

enum class Interaction {
    allowed,   // may show the Secret Service's unlock prompt
    forbidden, // never prompts: a locked item or collection is an error
};

struct Result {
    std::int32_t status = status::success;
    QString text; // what went wrong, for diagnostics; never holds a secret

    bool ok() const { return status == status::success; }
};

struct LookupResult {
    std::int32_t status = status::success;
    QString text;
    QByteArray value; // set when status is success

    bool found() const { return status == status::success; }
};

// The value stored for service + account. Several matching items (left in
// other collections) read as the first unlocked one. A locked item: with
// Interaction::forbidden, interactionNotAllowed; with Interaction::allowed,
// the Secret Service is asked to unlock it (it may prompt).
LookupResult lookup(const QString& service, const QString& account, Interaction interaction);

// Writes value for service + account into the default collection. The
// Secret Service replaces an existing item in one step, so a failed store
// leaves the previous value in place. After a successful store, matching
// items in other collections are removed so later lookups can't read a stale
// value. A locked default collection is unlocked only when interaction is
// allowed.
Result store(const QString& service, const QString& account, const QByteArray& value, Interaction interaction);

// Removes every item for service + account. itemNotFound when there was none.
// Locked items are unlocked first only when interaction is allowed.
Result clear(const QString& service, const QString& account, Interaction interaction);

// For quitting: every call under way ends at once (a pending unlock prompt
// is dismissed; the call reports userCanceled), at the latest a couple of
// seconds later, and every later call fails the same way without asking the
// Secret Service. Thread-safe.
void close();

// Time limits of one call: calls that may prompt get longer, as they wait for
// the user. Within a call, each request that shows no prompt must also be
// answered within the answer limit (a few seconds), so a Secret Service that
// hangs is given up quickly. Tests shorten them; zero or less restores the
// defaults.
void setTimeLimitsForTesting(std::chrono::milliseconds silent, std::chrono::milliseconds interactive,
                             std::chrono::milliseconds answer = {});

// What the keychain module offers; the functions above load it on first use
// (notAvailable when it can't be had).
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    virtual LookupResult lookup(const QString& service, const QString& account, Interaction interaction) = 0;
    virtual Result store(const QString& service, const QString& account, const QByteArray& value,
                         Interaction interaction) = 0;
    virtual Result clear(const QString& service, const QString& account, Interaction interaction) = 0;
    virtual void close() = 0;
    virtual void setTimeLimitsForTesting(std::chrono::milliseconds silent, std::chrono::milliseconds interactive,
                                         std::chrono::milliseconds answer) = 0;
};

} // namespace secret
