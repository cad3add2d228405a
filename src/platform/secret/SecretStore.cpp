/*
 * Passes each call on to a backend that the module loader supplies under the name "keychain". No
 * pointer is kept here: each call asks the loader again. When it yields null, lookup(), store()
 * and clear() answer notAvailable with the loader's last error as text.
 */
#include "platform/secret/SecretStore.h"

#include "Core/Modules/Modules.h"

namespace secret {

namespace {

SecretBackend* backend()
{
    return Modules::load<SecretBackend>("keychain");
}

QString unavailableText()
{
    // Used only after backend() returned null, so that the loader's error concerns this module.
    return QStringLiteral("The keychain module is unavailable: %1").arg(Modules::lastError("keychain"));
}

} // namespace

LookupResult lookup(const QString& service, const QString& account, Interaction interaction)
{
    if (SecretBackend* b = backend())
        return b->lookup(service, account, interaction);
    return {status::notAvailable, unavailableText(), {}};
}

Result store(const QString& service, const QString& account, const QByteArray& value, Interaction interaction)
{
    if (SecretBackend* b = backend())
        return b->store(service, account, value, interaction);
    return {status::notAvailable, unavailableText()};
}

Result clear(const QString& service, const QString& account, Interaction interaction)
{
    if (SecretBackend* b = backend())
        return b->clear(service, account, interaction);
    return {status::notAvailable, unavailableText()};
}

void close()
{
    // A module never loaded has no call to end; loading it now would only
    // slow the quit.
    if (!Modules::isLoaded("keychain"))
        return;
    if (SecretBackend* b = backend())
        b->close();
}

void setTimeLimitsForTesting(std::chrono::milliseconds silent, std::chrono::milliseconds interactive,
                             std::chrono::milliseconds answer)
{
    // Unlike close(), this may load the module, so the limits can be set before a first lookup;
    // without a module they are dropped silently.
    if (SecretBackend* b = backend())
        b->setTimeLimitsForTesting(silent, interactive, answer);
}

} // namespace secret
