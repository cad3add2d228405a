// The sign-in as a user has it: Authorize opens the system browser (here a
// stand-in that follows the redirects without a person), the browser sends
// "kelm://oauth/callback?…" to a second `kelm` start, which hands it to the
// running Kelm (this test process, listening as the single instance), and
// the tokens land in the keychain. Also: a forged callback, a sign-in that
// never comes back, and the desktop entry that makes the desktop start Kelm
// for kelm:// addresses.
#include "App/SingleInstance.h"
#include "Core/KeychainManager.h"
#include "Core/Models/RecordIdentity.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/MCP/OAuthCallbackRouter.h"
#include "McpTestSupport.h"
#include "NodePeer.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <QTemporaryDir>
#include <QUuid>

using mcptest::await;
using mcptest::NodePeer;

namespace {

// Receives what Kelm asks the desktop to open in a browser.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    bool browse = true; // else only note the address

    // Runs the stand-in browser script on `url`.
    void browseTo(const QUrl& url)
    {
        auto* process = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KELM_BIN", QStringLiteral(KELM_BINARY));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(KELM_STAND_IN_BROWSER), {url.toString(QUrl::FullyEncoded)});
        browsers << process;
    }
    QList<QProcess*> browsers;

public slots:
    void open(const QUrl& url)
    {
        opened << url;
        if (browse)
            browseTo(url);
    }
};

class OAuthSignInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test session (scripts/test-session.sh)";
        // A runtime folder of our own: the single-instance socket there is
        // this test's, whatever else runs.
        ASSERT_TRUE(runtime.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        instance = std::make_unique<SingleInstance>();
        ASSERT_EQ(instance->claim({}), SingleInstance::Outcome::primary);
        // What Kelm's delegate does with a later start's arguments.
        QObject::connect(instance.get(), &SingleInstance::argumentsReceived, instance.get(),
                         [](const QStringList& arguments) { OAuthCallbackRouter::shared().handleArguments(arguments); });
        QDesktopServices::setUrlHandler("http", &browser, "open");
        serverID = RecordIdentity::uuidText(QUuid::createUuid());
    }

    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler("http");
        for (QProcess* process : browser.browsers)
            process->waitForFinished(5000);
        instance.reset();
        if (!serverID.isEmpty())
            await(MCPOAuthProvider::revokeTokens(serverID));
        qputenv("XDG_RUNTIME_DIR", previousRuntime);
    }

    // A second Kelm started with `arguments`, as the desktop starts it.
    int secondKelm(const QStringList& arguments)
    {
        QProcess kelm;
        kelm.setProcessChannelMode(QProcess::ForwardedChannels);
        kelm.start(QStringLiteral(KELM_BINARY), arguments);
        // It hands over and ends; this process must keep answering meanwhile.
        mcptest::waitUntil([&] { return kelm.state() == QProcess::NotRunning; }, 30000);
        return kelm.exitStatus() == QProcess::NormalExit ? kelm.exitCode() : -1;
    }

    QTemporaryDir runtime;
    QByteArray previousRuntime;
    std::unique_ptr<SingleInstance> instance;
    BrowserStandIn browser;
    QString serverID;
};

TEST_F(OAuthSignInTest, TheBrowsersCallbackReachesTheRunningKelmThroughASecondStart)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    MCPServerConfig server("Protected", MCPServerType::remote, std::nullopt, std::nullopt, peer.url().toString(),
                           MCPTransportType::http);
    server.id = QUuid(serverID);
    server.oauthEnabled = true;
    MCPManager manager;
    manager.setServerConfigs({server});
    await(manager.connectServer(server));
    EXPECT_EQ(manager.connectionStatus(server.id),
              MCPConnectionStatus::error("OAuth authorization required. Click Authorize in MCP settings."));
    EXPECT_TRUE(browser.opened.isEmpty()) << "the manager's connection opened a browser";

    auto provider = std::make_shared<MCPOAuthProvider>(serverID, peer.url(), QString(), std::nullopt, std::nullopt);
    browser.browse = false;
    bool finished = false;
    std::optional<QString> failure;
    auto signIn = [&]() -> QCoro::Task<void> {
        try {
            QCoro::Task<void> authorizing = provider->authorize();
            co_await authorizing;
        } catch (const llm::oauth::OAuthError& error) {
            failure = error.description();
        }
        finished = true;
    };
    signIn();
    ASSERT_TRUE(mcptest::waitUntil([&] { return !browser.opened.isEmpty() || finished; }, 30000));
    ASSERT_FALSE(finished) << failure.value_or("").toStdString();
    const QUrl authorization = browser.opened.first();
    EXPECT_EQ(authorization.path(), "/authorize");

    // A forged callback while the sign-in waits: handed over, refused, and
    // the sign-in goes on waiting.
    EXPECT_EQ(secondKelm({"kelm://oauth/callback?code=forged&state=not-the-state"}), 0);
    mcptest::waitUntil([] { return false; }, 300);
    EXPECT_FALSE(finished);
    EXPECT_EQ(OAuthCallbackRouter::shared().pendingCount(), 1);

    // The browser signs in and the desktop starts Kelm with the callback.
    browser.browseTo(authorization);
    ASSERT_TRUE(mcptest::waitUntil([&] { return finished; }, 60000));
    ASSERT_FALSE(failure.has_value()) << failure->toStdString();
    EXPECT_EQ(OAuthCallbackRouter::shared().pendingCount(), 0);
    EXPECT_EQ(browser.browsers.last()->exitCode(), 0);
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::authorized);

    await(manager.connectServer(server));
    ASSERT_EQ(manager.connectionStatus(server.id), MCPConnectionStatus::connected())
        << manager.connectionStatus(server.id).value_or(MCPConnectionStatus()).errorText.toStdString();
    const llm::Tool echo = manager.activeTools(std::nullopt).value("echo");
    ASSERT_TRUE(echo.execute);
    EXPECT_EQ(await(echo.execute(QJsonObject{{"message", "signed in"}}, llm::ToolCallContext{"e", {}})).toString(),
              "Echo: signed in");
    await(manager.disconnectServer(server.id));

    // The same callback again, with nobody waiting: refused.
    EXPECT_FALSE(OAuthCallbackRouter::shared().deliver(
        "kelm://oauth/callback?code=x&state=" + QUrlQuery(authorization).queryItemValue("state")));
}

TEST_F(OAuthSignInTest, ASignInThatNeverComesBackEndsWithAClearStatus)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    browser.browse = false;
    auto provider = std::make_shared<MCPOAuthProvider>(serverID, peer.url(), QString(), std::nullopt, std::nullopt);
    provider->setSignInTimeLimit(std::chrono::milliseconds(500));
    QString failure;
    try {
        await(provider->authorize());
    } catch (const MCPOAuthError& error) {
        failure = error.description();
        EXPECT_EQ(error.errorCase(), MCPOAuthError::Case::signInTimedOut);
    }
    EXPECT_EQ(failure, "The sign-in did not finish within 5 minutes. Click Authorize to try again.");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(OAuthCallbackRouter::shared().pendingCount(), 0);
    // Its callback, come too late, is refused.
    const QString state = QUrlQuery(browser.opened.first()).queryItemValue("state");
    EXPECT_FALSE(OAuthCallbackRouter::shared().deliver("kelm://oauth/callback?code=late&state=" + state));
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::notAuthorized);

    // A cancelled sign-in ends at once.
    llm::CancelToken cancel;
    QTimer::singleShot(200, [cancel] { cancel.cancel(); });
    provider->setSignInTimeLimit(std::chrono::minutes(5));
    try {
        await(provider->authorize(cancel));
        ADD_FAILURE() << "the cancelled sign-in succeeded";
    } catch (const MCPOAuthError& error) {
        EXPECT_EQ(error.errorCase(), MCPOAuthError::Case::signInCancelled);
    }
}

TEST(KelmDesktopEntry, RegistersTheKelmSchemeAndPassesTheAddress)
{
    QFile file(QStringLiteral(KELM_DESKTOP_ENTRY));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QMap<QString, QString> entry;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            entry.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    EXPECT_TRUE(entry.value("MimeType").split(';').contains("x-scheme-handler/kelm"));
    // %u: the desktop puts the kelm:// address there.
    EXPECT_EQ(entry.value("Exec"), "kelm %u");
    EXPECT_EQ(entry.value("Type"), "Application");
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty()) {
        if (!qEnvironmentVariableIsEmpty("CI"))
            FAIL() << "desktop-file-validate is missing (scripts/deps.sh installs it)";
        GTEST_SKIP() << "desktop-file-validate is not installed";
    }
    QProcess validate;
    validate.start(validator, {QStringLiteral(KELM_DESKTOP_ENTRY)});
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
}

} // namespace

#include "OAuthSignInTest.moc"
