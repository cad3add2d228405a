// The updater against a feed served on 127.0.0.1: newer, equal and older
// versions, broken feeds and servers, the daily automatic check, and the
// About pane's view of it.
#include "Features/Settings/About/AboutViewModel.h"
#include "Features/Updates/BuildInfo.h"
#include "Features/Updates/UpdateFeed.h"
#include "Features/Updates/UpdaterController.h"

#include "FakeLlmServer.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// Builds good replies as well as bad ones: httpError() takes a status, a body and headers, which
// is all a feed reply needs, so it also serves for status 200.
ScriptedResponse feed(const QByteArray& json, int status = 200)
{
    return ScriptedResponse::httpError(status, json, {{"Content-Type", "application/json"}});
}

// Each test gets its own server and settings folder. Replies are queued on the server before the
// check that uses them, and its list of requests shows how often the updater really asked.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.listen());
    }

    // Every updater made in one test shares the same settings file, so the last check time and the
    // automatic switch carry over from one to the next.
    std::unique_ptr<UpdaterController> updater(const QString& currentVersion = QStringLiteral("1.4.0"))
    {
        return std::make_unique<UpdaterController>(QUrl(server.baseUrl(QStringLiteral("/appcast.json"))),
                                                   currentVersion, settingsFile());
    }

    QString settingsFile() const { return dir.filePath(QStringLiteral("kelm.conf")); }

    QTemporaryDir dir;
    FakeLlmServer server;
};

TEST_F(UpdaterTest, ReportsANewerVersionWithItsPageAndAnEqualOrOlderOneAsUpToDate)
{
    struct Case {
        QString current;
        QByteArray feedVersion;
        UpdateCheckResult::Outcome outcome;
    };
    using O = UpdateCheckResult::Outcome;
    // A leading "v" is ignored and missing parts count as zero: "v2" is compared as 2.0.0 against
    // 1.4.0 and is newer, while "1.4" equals "1.4.0".
    const QList<Case> cases{
        {"1.4.0", "1.5.0", O::updateAvailable},
        {"1.4.0", "1.4.1", O::updateAvailable},
        {"1.9.0", "1.10.0", O::updateAvailable}, // numbers, not text
        {"1.4.0", "v2", O::updateAvailable},
        {"1.4.0", "1.4.0", O::upToDate},
        {"1.4.0", "1.4", O::upToDate}, // trailing zeros don't count
        {"1.4", "1.4.0.0", O::upToDate},
        {"1.4.0", "1.3.9", O::upToDate},
        {"1.10.0", "1.9.9", O::upToDate},
    };
    for (const Case& c : cases) {
        auto u = updater(c.current);
        server.enqueue(feed(R"({"version":")" + c.feedVersion + R"(","url":"https://example.org/kelm/download"})"));
        // waitFor() runs an event loop until the check is done, so each queued reply is used up
        // before the next case adds its own.
        const UpdateCheckResult result = QCoro::waitFor(u->check(true));
        const std::string label = c.current.toStdString() + " vs " + c.feedVersion.toStdString();
        EXPECT_EQ(result.outcome, c.outcome) << label << ": " << result.message().toStdString();
        // The feed's own spelling is kept, not a normalised form: "v2" stays "v2" here and in the
        // status text below.
        EXPECT_EQ(result.latestVersion, QString::fromUtf8(c.feedVersion)) << label;
        EXPECT_EQ(u->updateAvailable(), c.outcome == O::updateAvailable) << label;
        if (c.outcome == O::updateAvailable) {
            EXPECT_EQ(result.downloadPage, QUrl(QStringLiteral("https://example.org/kelm/download"))) << label;
            EXPECT_EQ(u->statusText(), QStringLiteral("Kelm %1 is available. You have version %2.")
                                           .arg(QString::fromUtf8(c.feedVersion), c.current));
        } else {
            // The feed names a page in these cases too, but it is dropped when there is nothing
            // newer, which leaves openDownloadPage() nothing to open.
            EXPECT_FALSE(result.downloadPage.isValid()) << label;
            EXPECT_FALSE(u->openDownloadPage()) << label;
            // The text names the running version, not the feed's. With 1.10.0 running and 1.9.9 in
            // the feed it says that 1.10.0 is the newest.
            EXPECT_EQ(u->statusText(), QStringLiteral("You're up to date. Kelm %1 is the newest version.").arg(c.current));
        }
    }
    // One request per case, so a check neither repeats nor skips its request. It is an ASSERT
    // because at(0) below needs a first entry, whose user agent carries the first case's running
    // version.
    ASSERT_EQ(server.requests().size(), cases.size());
    EXPECT_EQ(server.requests().at(0).method, QByteArray("GET"));
    EXPECT_EQ(server.requests().at(0).path, QByteArray("/appcast.json"));
    EXPECT_EQ(server.requests().at(0).header("user-agent"), QByteArray("Kelm/1.4.0"));
}

TEST_F(UpdaterTest, BrokenFeedsAndServersAreFailuresThatSayWhy)
{
    struct Case {
        const char* what;
        ScriptedResponse response;
        QString error;
    };
    // Each reply has one thing wrong, so the expected text points to one rule. The 500 reply has a
    // valid body, which must not count. The oversized one is valid JSON whose padding alone is
    // maxFeedBytes long, so the text around it takes it over the limit. The script page needs the
    // raw string delimiter "j" because its text contains a bracket followed by a quote, which
    // would end a plain raw string.
    const QList<Case> cases{
        {"not JSON", feed("<html>"), "The update feed is not a JSON object."},
        {"an array", feed("[1]"), "The update feed is not a JSON object."},
        {"no version", feed(R"({"url":"https://example.org/d"})"), "The update feed names no valid version."},
        {"a word for a version", feed(R"({"version":"latest","url":"https://example.org/d"})"),
         "The update feed names no valid version."},
        {"a number for a version", feed(R"({"version":2,"url":"https://example.org/d"})"),
         "The update feed names no valid version."},
        {"no page", feed(R"({"version":"9.0"})"), "The update feed names no valid download page."},
        // The page is opened in the browser: only web addresses.
        {"a file page", feed(R"({"version":"9.0","url":"file:///etc/passwd"})"),
         "The update feed names no valid download page."},
        {"a script page", feed(R"j({"version":"9.0","url":"javascript:alert(1)"})j"),
         "The update feed names no valid download page."},
        {"a custom scheme page", feed(R"({"version":"9.0","url":"kelm://oauth/callback"})"),
         "The update feed names no valid download page."},
        {"server error", feed(R"({"version":"9.0","url":"https://example.org/d"})", 500),
         "The update server answered with status 500."},
        {"not found", feed("missing", 404), "The update server answered with status 404."},
        {"too large", feed(QByteArray(R"({"version":"9.0","url":"https://example.org/d","pad":")")
                           + QByteArray(UpdaterController::maxFeedBytes, 'x') + "\"}"),
         "The update feed is too large."},
    };
    for (const Case& c : cases) {
        auto u = updater();
        server.enqueue(c.response);
        const UpdateCheckResult result = QCoro::waitFor(u->check(true));
        EXPECT_EQ(result.outcome, UpdateCheckResult::Outcome::failed) << c.what;
        EXPECT_EQ(result.errorText, c.error) << c.what;
        // message() puts a fixed lead before the reason, while errorText holds the reason alone.
        EXPECT_EQ(result.message(), QStringLiteral("Couldn't check for updates: ") + c.error) << c.what;
        EXPECT_FALSE(u->updateAvailable()) << c.what;
        EXPECT_FALSE(u->openDownloadPage()) << c.what;
    }

    // Nobody listening at all.
    quint16 port = 0;
    {
        // Listening without a port number makes the system pick a free one. The probe closes at
        // the end of this block, which leaves a port number with no listener behind it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    UpdaterController closed(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.json").arg(port)),
                             QStringLiteral("1.0"), settingsFile());
    const UpdateCheckResult result = QCoro::waitFor(closed.check(true));
    EXPECT_EQ(result.outcome, UpdateCheckResult::Outcome::failed);
    // Only the presence of a reason is checked, since no server answer exists here to fix its
    // wording.
    EXPECT_FALSE(result.errorText.isEmpty());
}

TEST_F(UpdaterTest, UserChecksAreMarkedAsSuchAndAnnounceTheirStartAndEnd)
{
    auto u = updater();
    // Both spies are connected before the first check, because checkStarted is emitted once for
    // each of the two calls below.
    QSignalSpy started(u.get(), &UpdaterController::checkStarted);
    QSignalSpy finished(u.get(), &UpdaterController::checkFinished);
    server.enqueue(feed(R"({"version":"2.0.0","url":"https://example.org/d"})"));

    u->checkForUpdatesInBackground();
    // The state changes within the call itself, before any event loop runs, so the pane can show
    // it at once.
    EXPECT_TRUE(u->checking());
    EXPECT_EQ(u->statusText(), QStringLiteral("Checking for updates…"));
    // The user asks while it runs: no second request, the result is theirs.
    u->checkForUpdates();
    ASSERT_TRUE(finished.wait(10'000));
    // Two starts but one finish: the user's call joins the running check and announces it again
    // with the flag true, so that listeners can treat it as the user's from then on.
    ASSERT_EQ(started.size(), 2);
    EXPECT_FALSE(started.at(0).at(0).toBool());
    EXPECT_TRUE(started.at(1).at(0).toBool());
    // The check began in the background, yet its result carries the user's flag, since the flag
    // can be raised while the check runs.
    EXPECT_TRUE(finished.at(0).at(0).value<UpdateCheckResult>().userInitiated);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(u->checking());
    EXPECT_EQ(u->latestVersion(), QStringLiteral("2.0.0"));
}

TEST_F(UpdaterTest, AutomaticCheckRunsAtMostOnceADayAndOnlyWhenSwitchedOn)
{
    // A fallback answers any number of requests, which suits this test better than a queue. Its
    // version is older than the running 1.4.0, so no update is reported.
    server.setFallback(feed(R"({"version":"1.0.0","url":"https://example.org/d"})"));
    auto u = updater();
    EXPECT_TRUE(u->automaticallyChecksForUpdates()); // on by default
    EXPECT_FALSE(u->lastCheckTime().isValid());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QSignalSpy finished(u.get(), &UpdaterController::checkFinished);
    // The time is passed in, so the cases below can move it by hours or days without waiting.
    ASSERT_TRUE(u->startAutomaticCheckIfDue(now));
    ASSERT_TRUE(finished.wait(10'000));
    EXPECT_FALSE(finished.at(0).at(0).value<UpdateCheckResult>().userInitiated);

    struct Case {
        const char* when;
        QDateTime at;
        bool due;
    };
    // The cases count from the time the updater itself recorded, not from now, so the offsets are
    // exact.
    const QDateTime last = u->lastCheckTime();
    ASSERT_TRUE(last.isValid());
    // The limit includes its end: 86400 seconds after the last check is due, 82800 is not. A last
    // check that lies in the future counts as due, or a clock set back would hold off checks until
    // it caught up.
    const QList<Case> cases{
        {"right after", last.addSecs(60), false},
        {"23 hours later", last.addSecs(23 * 3600), false},
        {"a day later", last.addSecs(24 * 3600), true},
        {"before the last check (clock set back)", last.addSecs(-3600), true},
    };
    for (const Case& c : cases) {
        const int before = int(server.requests().size());
        EXPECT_EQ(u->startAutomaticCheckIfDue(c.at), c.due) << c.when;
        // Waits for the check to end before the requests are counted and the stored time is put
        // back, so the running check can't disturb either.
        if (c.due)
            ASSERT_TRUE(finished.wait(10'000)) << c.when;
        EXPECT_EQ(int(server.requests().size()) - before, c.due ? 1 : 0) << c.when;
        // Keep the last check where the cases expect it.
        QSettings(settingsFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("Updates/lastCheckTime"), last.toString(Qt::ISODateWithMs));
    }

    // Switched off: never, and the switch is kept in the settings file.
    u->setAutomaticallyChecksForUpdates(false);
    // Thirty days would be due by time alone, so the refusal comes from the switch.
    EXPECT_FALSE(u->startAutomaticCheckIfDue(last.addDays(30)));
    // A second updater on the same file reads the switch from the settings, not from the first
    // one's memory.
    auto again = updater();
    EXPECT_FALSE(again->automaticallyChecksForUpdates());
}

TEST(UpdaterController, ABuildWithoutAFeedHasNoUpdater)
{
    const std::unique_ptr<UpdaterController> built = UpdaterController::createForBuild();
    // Holds for both kinds of build: there is no updater exactly when the build has no feed URL,
    // and otherwise the updater uses that URL.
    EXPECT_EQ(built == nullptr, BuildInfo::updateFeedURL().isEmpty());
    if (built)
        EXPECT_EQ(built->feedURL(), QUrl(BuildInfo::updateFeedURL()));
}

TEST(UpdateFeed, VersionsCompareAsNumbers)
{
    struct Case {
        QString a, b;
        std::optional<int> order;
    };
    // The order is -1, 0 or 1 for the first version against the second: 1.2 is below 1.10 because
    // 2 is less than 10. No value means that one side isn't a version, as with a suffix, an empty
    // text, an empty part or a leading space; callers must not take that for equal.
    const QList<Case> cases{
        {"1.0", "1.0.0", 0},   {"1.2", "1.10", -1}, {"2", "1.99.99", 1}, {"v1.2.3", "1.2.3", 0},
        {"1.2.3", "1.2.3-beta", std::nullopt}, {"", "1", std::nullopt},  {"1..2", "1", std::nullopt},
        {" 1.2", "1.2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateFeed::compareVersions(c.a, c.b), c.order) << c.a.toStdString() << " vs " << c.b.toStdString();
}

TEST(AboutViewModel, VersionLineAndLinks)
{
    AboutViewModel about;
    struct VersionCase {
        QString version, build, versionText, buildText;
    };
    // A missing version is shown as "Unknown", while a missing build number gives empty text and
    // no empty brackets.
    const QList<VersionCase> versions{
        {"1.4.0", "87", "Version 1.4.0", "(87)"},
        {"1.4.0", "", "Version 1.4.0", ""},
        {"", "12", "Version Unknown", "(12)"},
    };
    for (const VersionCase& c : versions) {
        // The same view model serves all the cases, so each call must replace both values; the
        // empty build in the second case has to clear the 87 of the first.
        about.setVersion(c.version, c.build);
        EXPECT_EQ(about.versionText(), c.versionText);
        EXPECT_EQ(about.buildText(), c.buildText);
    }

    struct LinkCase {
        QString host;
        QString privacy; // empty: hidden
        QString terms;
    };
    const QList<LinkCase> links{
        {"", "", ""},
        {"kelm.example", "https://kelm.example/privacy-policy", "https://kelm.example/terms"},
        {"kelm.example:8443", "https://kelm.example:8443/privacy-policy", "https://kelm.example:8443/terms"},
        {"bad host", "", ""},
        {"evil.example/x?", "", ""},
        {"user@kelm.example", "", ""},
        {"kelm.example#", "", ""},
    };
    for (const LinkCase& c : links) {
        about.setWebsiteHost(c.host);
        EXPECT_EQ(about.privacyPolicyURL().toString(), c.privacy) << c.host.toStdString();
        EXPECT_EQ(about.termsURL().toString(), c.terms) << c.host.toStdString();
        // Visibility follows from the address: a link is shown exactly when its URL isn't empty.
        EXPECT_EQ(about.showsPrivacyLink(), !c.privacy.isEmpty()) << c.host.toStdString();
        EXPECT_EQ(about.showsTermsLink(), !c.terms.isEmpty()) << c.host.toStdString();
    }
}

TEST_F(UpdaterTest, AboutPaneWithoutAnUpdaterDoesNothingAndReadsOnWithOneItDrivesIt)
{
    AboutViewModel about;
    EXPECT_FALSE(about.hasUpdater());
    EXPECT_TRUE(about.automaticallyChecksForUpdates());
    about.setAutomaticallyChecksForUpdates(false);
    // With no updater to keep the setting, the write is dropped and the switch still reads as on.
    EXPECT_TRUE(about.automaticallyChecksForUpdates());
    about.checkForUpdates(); // nothing to do, nothing breaks
    EXPECT_EQ(server.requests().size(), 0);

    auto u = updater();
    about.setUpdater(u.get());
    // Attached after setUpdater(), so the count covers the switch alone and not any signal from
    // gaining an updater.
    QSignalSpy flag(&about, &AboutViewModel::automaticallyChecksForUpdatesChanged);
    about.setAutomaticallyChecksForUpdates(false);
    // The pane writes through to the updater and reads back from it, so both agree after one
    // change and one signal.
    EXPECT_FALSE(u->automaticallyChecksForUpdates());
    EXPECT_FALSE(about.automaticallyChecksForUpdates());
    EXPECT_EQ(flag.size(), 1);

    server.enqueue(feed(R"({"version":"1.4.0","url":"https://example.org/d"})"));
    QSignalSpy finished(u.get(), &UpdaterController::checkFinished);
    // Automatic checks are off by now, which doesn't stop a check that the user asks for.
    about.checkForUpdates();
    ASSERT_TRUE(finished.wait(10'000));
    EXPECT_TRUE(finished.at(0).at(0).value<UpdateCheckResult>().userInitiated);
    // Read after the wait, because there is no result to dereference until a check has finished.
    EXPECT_EQ(u->lastResult()->outcome, UpdateCheckResult::Outcome::upToDate);
}

} // namespace
