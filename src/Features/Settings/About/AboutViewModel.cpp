/*
 * Supplies an about page with version texts, web links and the update switch. Version, build
 * number and host start from BuildInfo and can be replaced by setters, while the texts and URLs
 * are put together on each read. The switch has no copy here: reads and writes go to the attached
 * updater, and its change signal is passed on as this object's own.
 */
#include "Features/Settings/About/AboutViewModel.h"

#include "Features/Updates/BuildInfo.h"
#include "Features/Updates/UpdaterController.h"
#include "platform/process/UserLaunch.h"

AboutViewModel::AboutViewModel(QObject* parent)
    : QObject(parent)
    , m_version(BuildInfo::version())
    , m_buildNumber(BuildInfo::buildNumber())
    , m_websiteHost(BuildInfo::websiteHost())
{
}

AboutViewModel::~AboutViewModel() = default;

UpdaterController* AboutViewModel::updater() const
{
    return m_updater.data();
}

void AboutViewModel::setUpdater(UpdaterController* updater)
{
    if (m_updater == updater)
        return;
    // Drops the link to the previous updater, whose changes would otherwise still be reported as
    // this object's.
    if (m_flagConnection)
        disconnect(m_flagConnection);
    m_updater = updater;
    if (updater) {
        m_flagConnection = connect(updater, &UpdaterController::automaticallyChecksForUpdatesChanged, this,
                                   &AboutViewModel::automaticallyChecksForUpdatesChanged);
    }
    // The switch may read differently under the new updater, so both properties are announced.
    emit updaterChanged();
    emit automaticallyChecksForUpdatesChanged();
}

QString AboutViewModel::appVersion() const
{
    // versionText builds on this, so an empty version reads "Version Unknown" there.
    return m_version.isEmpty() ? QStringLiteral("Unknown") : m_version;
}

QString AboutViewModel::versionText() const
{
    return QStringLiteral("Version ") + appVersion();
}

QString AboutViewModel::buildText() const
{
    // Build number 42 reads "(42)"; an empty one gives no empty brackets.
    return m_buildNumber.isEmpty() ? QString() : QLatin1Char('(') + m_buildNumber + QLatin1Char(')');
}

void AboutViewModel::setVersion(const QString& version, const QString& buildNumber)
{
    if (m_version == version && m_buildNumber == buildNumber)
        return;
    m_version = version;
    m_buildNumber = buildNumber;
    emit versionChanged();
}

bool AboutViewModel::automaticallyChecksForUpdates() const
{
    return m_updater ? m_updater->automaticallyChecksForUpdates() : true;
}

void AboutViewModel::setAutomaticallyChecksForUpdates(bool on)
{
    if (m_updater) {
        // Nothing is emitted here, as the updater's forwarded signal reports the change.
        m_updater->setAutomaticallyChecksForUpdates(on);
        return;
    }
    // No updater: the switch keeps reading on; tell a view that flipped it.
    emit automaticallyChecksForUpdatesChanged();
}

void AboutViewModel::checkForUpdates()
{
    if (m_updater)
        m_updater->checkForUpdates();
}

// Joins host and path, then checks that the parsed URL has exactly the given path and no user
// info, query or fragment. This catches a host that carries more than a host: "site/x" with
// "/terms" parses to the path "/x/terms" and gives an empty URL.
QUrl AboutViewModel::webPage(const QString& host, const QString& path)
{
    if (host.isEmpty())
        return {};
    const QUrl url(QStringLiteral("https://") + host + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || url.path() != path)
        return {};
    return url;
}

QUrl AboutViewModel::privacyPolicyURL() const
{
    return webPage(m_websiteHost, QStringLiteral("/privacy-policy"));
}

QUrl AboutViewModel::termsURL() const
{
    return webPage(m_websiteHost, QStringLiteral("/terms"));
}

void AboutViewModel::setWebsiteHost(const QString& host)
{
    if (m_websiteHost == host)
        return;
    m_websiteHost = host;
    // Both page URLs are built from the host, so one signal covers them.
    emit linksChanged();
}

bool AboutViewModel::openPrivacyPolicy() const
{
    const QUrl url = privacyPolicyURL();
    // With no valid URL nothing is launched and the result is false.
    return url.isValid() && UserLaunch::openUrl(url);
}

bool AboutViewModel::openTerms() const
{
    const QUrl url = termsURL();
    // An empty host ends here as false, since webPage then returns an invalid URL.
    return url.isValid() && UserLaunch::openUrl(url);
}
