#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class UpdaterController;
Q_MOC_INCLUDE("Features/Updates/UpdaterController.h")

// The About pane: name, version and build, the update controls and the links
// to the maker's privacy policy and terms.
//
// Without an updater (a build with no update feed) the pane shows "This build
// has no updater" in place of the controls; "Check for Updates" then does
// nothing and the automatic-check flag reads on and can't be changed. A
// link whose address is not a valid https address (no host configured) is
// left out.
class AboutViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(UpdaterController* updater READ updater WRITE setUpdater NOTIFY updaterChanged)
    Q_PROPERTY(bool hasUpdater READ hasUpdater NOTIFY updaterChanged)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY versionChanged)
    Q_PROPERTY(QString buildNumber READ buildNumber NOTIFY versionChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionChanged)
    Q_PROPERTY(QString buildText READ buildText NOTIFY versionChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(QUrl privacyPolicyURL READ privacyPolicyURL NOTIFY linksChanged)
    Q_PROPERTY(QUrl termsURL READ termsURL NOTIFY linksChanged)
    Q_PROPERTY(bool showsPrivacyLink READ showsPrivacyLink NOTIFY linksChanged)
    Q_PROPERTY(bool showsTermsLink READ showsTermsLink NOTIFY linksChanged)

public:
    // Starts with this build's version, build number and web host.
    explicit AboutViewModel(QObject* parent = nullptr);
    ~AboutViewModel() override;

    UpdaterController* updater() const;
    void setUpdater(UpdaterController* updater);
    bool hasUpdater() const { return !m_updater.isNull(); }

    // "Unknown" when the build has no version.
    QString appVersion() const;
    QString buildNumber() const { return m_buildNumber; }
    // "Version 0.1.0"
    QString versionText() const;
    // "(42)", or empty when there is no build number.
    QString buildText() const;
    void setVersion(const QString& version, const QString& buildNumber);

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    Q_INVOKABLE void checkForUpdates();

    // "https://<host>/privacy-policy" and "https://<host>/terms"; invalid
    // when the host is empty or makes no valid address.
    QUrl privacyPolicyURL() const;
    QUrl termsURL() const;
    bool showsPrivacyLink() const { return privacyPolicyURL().isValid(); }
    bool showsTermsLink() const { return termsURL().isValid(); }
    QString websiteHost() const { return m_websiteHost; }
    void setWebsiteHost(const QString& host);

    // The page of a link in the default browser; false for a hidden link.
    Q_INVOKABLE bool openPrivacyPolicy() const;
    Q_INVOKABLE bool openTerms() const;

    // The address of `path` on `host`; invalid unless it is a plain https
    // address with that host and path.
    static QUrl webPage(const QString& host, const QString& path);

signals:
    void updaterChanged();
    void versionChanged();
    void automaticallyChecksForUpdatesChanged();
    void linksChanged();

private:
    QPointer<UpdaterController> m_updater;
    QMetaObject::Connection m_flagConnection;
    QString m_version;
    QString m_buildNumber;
    QString m_websiteHost;
};
