/*
 * Runs update checks as coroutines and keeps the latest result for the properties to read. The
 * public entry points lead through start() to check(), which marks the state, awaits fetch() and
 * then publishes what came back. fetch() does the network work and turns each failure it detects
 * into a result with a text, so callers handle one type. m_checking keeps start() from running two
 * checks at once, and m_userInitiated can change while one is pending. The settings file holds the
 * automatic flag and the time of the last start.
 */
#include "Features/Updates/UpdaterController.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Paths/KelmPaths.h"
#include "Features/Updates/BuildInfo.h"
#include "Features/Updates/UpdateFeed.h"
#include "platform/process/UserLaunch.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>

static const FeatureLogger updatesLog(QStringLiteral("Updates"));

namespace {

const QString kAutomaticKey = QStringLiteral("Updates/automaticallyCheck");
const QString kLastCheckKey = QStringLiteral("Updates/lastCheckTime");

bool isWebAddress(const QUrl& url)
{
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// Leaves latestVersion and downloadPage empty; check() fills in userInitiated afterwards.
UpdateCheckResult failure(const QString& currentVersion, const QString& text)
{
    UpdateCheckResult result;
    result.outcome = UpdateCheckResult::Outcome::failed;
    result.currentVersion = currentVersion;
    result.errorText = text;
    return result;
}

} // namespace

QString UpdateCheckResult::message() const
{
    switch (outcome) {
    case Outcome::updateAvailable:
        return QStringLiteral("Kelm %1 is available. You have version %2.").arg(latestVersion, currentVersion);
    case Outcome::upToDate:
        return QStringLiteral("You're up to date. Kelm %1 is the newest version.").arg(currentVersion);
    case Outcome::failed:
        return QStringLiteral("Couldn't check for updates: %1").arg(errorText);
    }
    return QString();
}

UpdaterController::UpdaterController(QUrl feedURL, QString currentVersion, const QString& settingsFile,
                                     QObject* parent)
    : QObject(parent)
    , m_feedURL(std::move(feedURL))
    , m_currentVersion(std::move(currentVersion))
    , m_settings(std::make_unique<QSettings>(settingsFile.isEmpty() ? KelmPaths::settingsFilePath() : settingsFile,
                                             QSettings::IniFormat))
    , m_network(new QNetworkAccessManager(this))
{
    // Redirects are followed, but not from https down to http.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

UpdaterController::~UpdaterController() = default;

std::unique_ptr<UpdaterController> UpdaterController::createForBuild(QObject* parent)
{
    const QString address = BuildInfo::updateFeedURL();
    if (address.isEmpty())
        return nullptr;
    const QUrl feed(address, QUrl::StrictMode);
    if (!isWebAddress(feed)) {
        updatesLog.warning([] { return QStringLiteral("The update feed address is no http(s) address; no updater"); });
        return nullptr;
    }
    return std::make_unique<UpdaterController>(feed, BuildInfo::version(), QString(), parent);
}

bool UpdaterController::automaticallyChecksForUpdates() const
{
    return m_settings->value(kAutomaticKey, true).toBool();
}

void UpdaterController::setAutomaticallyChecksForUpdates(bool on)
{
    // An absent key reads as on, so setting "on" for the first time still writes it, making the
    // choice explicit. No signal follows then, because the value seen by readers did not change.
    if (automaticallyChecksForUpdates() == on && m_settings->contains(kAutomaticKey))
        return;
    const bool changed = automaticallyChecksForUpdates() != on;
    m_settings->setValue(kAutomaticKey, on);
    m_settings->sync();
    if (changed)
        emit automaticallyChecksForUpdatesChanged();
}

QDateTime UpdaterController::lastCheckTime() const
{
    // A missing key gives an empty string and so an invalid time, which startAutomaticCheckIfDue()
    // takes as due.
    return QDateTime::fromString(m_settings->value(kLastCheckKey).toString(), Qt::ISODateWithMs);
}

bool UpdaterController::updateAvailable() const
{
    // The previous result stays in m_result during a new check, so it has to be masked here until
    // the new answer arrives.
    return !m_checking && m_result && m_result->outcome == UpdateCheckResult::Outcome::updateAvailable;
}

QString UpdaterController::statusText() const
{
    if (m_checking)
        return QStringLiteral("Checking for updates…");
    return m_result ? m_result->message() : QString();
}

QString UpdaterController::latestVersion() const
{
    return m_result ? m_result->latestVersion : QString();
}

QUrl UpdaterController::downloadPage() const
{
    return m_result ? m_result->downloadPage : QUrl();
}

void UpdaterController::checkForUpdates()
{
    start(true);
}

void UpdaterController::checkForUpdatesInBackground()
{
    start(false);
}

bool UpdaterController::startAutomaticCheckIfDue(const QDateTime& now)
{
    if (!automaticallyChecksForUpdates() || m_checking)
        return false;
    const QDateTime last = lastCheckTime();
    // A last check in the future, as after the clock was set back, counts as due; otherwise checks
    // would pause until the clock caught up. At 86400 seconds a check is due, at 86399 it is not.
    const bool due = !last.isValid() || last > now || last.secsTo(now) >= 24 * 60 * 60;
    if (!due)
        return false;
    checkForUpdatesInBackground();
    return true;
}

void UpdaterController::start(bool userInitiated)
{
    if (m_checking) {
        // The running check picks up this flag when it ends. The signal is sent only on the change
        // from automatic to user, so repeated requests do not announce the check again.
        if (userInitiated && !m_userInitiated) {
            m_userInitiated = true;
            emit checkStarted(true);
        }
        return;
    }
    // The result is dropped here because checkFinished already delivers it.
    QCoro::connect(check(userInitiated), this, [](const UpdateCheckResult&) {});
}

bool UpdaterController::openDownloadPage() const
{
    // updateAvailable() must come first: it ensures that m_result holds a value before it is
    // dereferenced.
    if (!updateAvailable() || !isWebAddress(m_result->downloadPage))
        return false;
    return UserLaunch::openUrl(m_result->downloadPage);
}

QCoro::Task<UpdateCheckResult> UpdaterController::check(bool userInitiated)
{
    // The controller can be deleted while the request is pending. After the await this pointer
    // decides whether members may still be touched.
    QPointer<UpdaterController> self(this);
    m_checking = true;
    m_userInitiated = userInitiated;
    // Stored before the request goes out, so a failed check also counts and the next automatic one
    // waits its 24 hours.
    m_settings->setValue(kLastCheckKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    m_settings->sync();
    emit stateChanged();
    emit checkStarted(userInitiated);
    updatesLog.info([&] {
        return QStringLiteral("Update check started (%1)").arg(userInitiated ? QStringLiteral("user") : QStringLiteral("automatic"));
    });

    QCoro::Task<UpdateCheckResult> pending = fetch();
    UpdateCheckResult result = co_await pending;
    if (!self)
        co_return result;

    // Taken from the member, not the parameter, since the user may have joined an automatic check
    // during the await.
    result.userInitiated = m_userInitiated;
    // State is settled before the signals: listeners read the properties again, and
    // updateAvailable() is false as long as m_checking is set.
    m_checking = false;
    m_result = result;
    updatesLog.info([&] {
        switch (result.outcome) {
        case UpdateCheckResult::Outcome::updateAvailable:
            return QStringLiteral("Update available: %1 (running %2)").arg(result.latestVersion, result.currentVersion);
        case UpdateCheckResult::Outcome::upToDate:
            return QStringLiteral("Up to date: %1 (feed %2)").arg(result.currentVersion, result.latestVersion);
        case UpdateCheckResult::Outcome::failed:
            break;
        }
        return QStringLiteral("Update check failed: %1").arg(result.errorText);
    });
    emit stateChanged();
    emit checkFinished(result);
    co_return result;
}

QCoro::Task<UpdateCheckResult> UpdaterController::fetch()
{
    // A copy in the coroutine's frame, usable after the await even if the controller is gone. The
    // code below the await touches no members for the same reason.
    const QString current = m_currentVersion;
    if (!isWebAddress(m_feedURL))
        co_return failure(current, QStringLiteral("The update feed address is invalid."));

    QNetworkRequest request(m_feedURL);
    // The time limit starts anew whenever bytes move, so it ends a stalled transfer rather than a
    // slow one.
    request.setTransferTimeout(requestTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kelm/%1").arg(current));
    QPointer<QNetworkReply> reply = m_network->get(request);
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
        // An unknown total is reported as -1 and cannot trip the limit; the received count then
        // does.
        if (received > maxFeedBytes || total > maxFeedBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    // The await takes the plain pointer, while the QPointer remains to tell afterwards whether the
    // reply was deleted meanwhile.
    QNetworkReply* awaited = reply;
    co_await awaited;
    if (!reply)
        co_return failure(current, QStringLiteral("The request was cancelled."));
    // Deletion waits for the event loop, so the reply can still be read below, where nothing
    // suspends again.
    reply->deleteLater();

    // Must precede the cancel test: abort() above also ends in OperationCanceledError and would be
    // reported as a timeout.
    if (*tooLarge)
        co_return failure(current, QStringLiteral("The update feed is too large."));
    if (reply->error() == QNetworkReply::OperationCanceledError)
        co_return failure(current, QStringLiteral("The update server did not answer in time."));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means no HTTP answer came, for example when the host was not found. A 404 sets an
    // error too, but has a status and gets the clearer text below.
    if (reply->error() != QNetworkReply::NoError && status == 0)
        co_return failure(current, reply->errorString());
    if (status < 200 || status > 299)
        co_return failure(current, QStringLiteral("The update server answered with status %1.").arg(status));

    // Asking for one byte over the limit reveals an oversized body without reading all of it:
    // 65536 bytes pass, 65537 do not.
    const QByteArray body = reply->read(maxFeedBytes + 1);
    if (body.size() > maxFeedBytes)
        co_return failure(current, QStringLiteral("The update feed is too large."));
    QString error;
    const std::optional<UpdateFeed::Entry> entry = UpdateFeed::parse(body, &error);
    if (!entry)
        co_return failure(current, error);
    // parse() has already accepted the feed's version, so an absent order can only come from this
    // build's own.
    const std::optional<int> order = UpdateFeed::compareVersions(entry->version, current);
    if (!order)
        co_return failure(current, QStringLiteral("This build's version \"%1\" can't be compared.").arg(current));

    UpdateCheckResult result;
    result.currentVersion = current;
    result.latestVersion = entry->version;
    // A feed older than the build counts as up to date: running 0.2.0 against a feed of 0.1.9
    // gives -1, and no page is set.
    if (*order > 0) {
        result.outcome = UpdateCheckResult::Outcome::updateAvailable;
        result.downloadPage = entry->downloadPage;
    } else {
        result.outcome = UpdateCheckResult::Outcome::upToDate;
    }
    co_return result;
}
