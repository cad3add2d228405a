#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QSettings;

// The outcome of one update check.
struct UpdateCheckResult {
    enum class Outcome { updateAvailable, upToDate, failed };
    Outcome outcome = Outcome::failed;
    QString currentVersion;
    QString latestVersion; // empty when the check failed
    QUrl downloadPage;     // set when an update is available
    QString errorText;     // set when the check failed
    bool userInitiated = false;

    // The sentence shown to the user.
    QString message() const;
};
Q_DECLARE_METATYPE(UpdateCheckResult)

// Kelm's own small updater: reads the update feed (a JSON document with the
// latest version and its download page, see UpdateFeed) from an address set
// at build time and says whether a newer version exists. It never downloads
// or runs anything: a newer version is offered as its page, opened in the
// user's browser.
//
// The automatic-check flag lives in Kelm's settings file (default on); when
// it is on, startAutomaticCheckIfDue() checks at start-up at most once a day.
class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY stateChanged)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY stateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged)
    Q_PROPERTY(QUrl downloadPage READ downloadPage NOTIFY stateChanged)

public:
    // How long a feed request may take, and the most it may send.
    static constexpr int requestTimeoutMs = 15'000;
    static constexpr qint64 maxFeedBytes = 64 * 1024;

    // `feedURL` must be http or https; `settingsFile` empty: Kelm's own
    // (~/.config/kelm/kelm.conf).
    UpdaterController(QUrl feedURL, QString currentVersion, const QString& settingsFile = QString(),
                      QObject* parent = nullptr);
    ~UpdaterController() override;

    // The updater of this build: null when the build names no feed (or one
    // that is no http(s) address).
    static std::unique_ptr<UpdaterController> createForBuild(QObject* parent = nullptr);

    QUrl feedURL() const { return m_feedURL; }
    QString currentVersion() const { return m_currentVersion; }

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    // When the last check started; invalid before the first.
    QDateTime lastCheckTime() const;

    bool checking() const { return m_checking; }
    bool hasResult() const { return m_result.has_value(); }
    bool updateAvailable() const;
    // "Checking for updates…" while a check runs, then the result's message.
    QString statusText() const;
    QString latestVersion() const;
    QUrl downloadPage() const;
    const std::optional<UpdateCheckResult>& lastResult() const { return m_result; }

    // A check the user asked for ("Check for Updates"). While one runs,
    // another request only marks it as the user's.
    Q_INVOKABLE void checkForUpdates();
    // A check nobody asked for.
    void checkForUpdatesInBackground();
    // At start-up: a background check when the flag is on and no check
    // started in the last 24 hours (or the last one lies in the future).
    // True when a check started.
    bool startAutomaticCheckIfDue(const QDateTime& now = QDateTime::currentDateTimeUtc());

    // Opens the page of the newer version in the browser; false when there is
    // none.
    Q_INVOKABLE bool openDownloadPage() const;

    // One check, reported through checkFinished as well.
    QCoro::Task<UpdateCheckResult> check(bool userInitiated);

signals:
    void automaticallyChecksForUpdatesChanged();
    void stateChanged();
    void checkStarted(bool userInitiated);
    void checkFinished(const UpdateCheckResult& result);

private:
    QCoro::Task<UpdateCheckResult> fetch();
    void start(bool userInitiated);

    QUrl m_feedURL;
    QString m_currentVersion;
    std::unique_ptr<QSettings> m_settings;
    QNetworkAccessManager* m_network = nullptr;
    bool m_checking = false;
    bool m_userInitiated = false;
    std::optional<UpdateCheckResult> m_result;
};
