// The OAuth client against a real OAuth-protected MCP server (our own on the
// pinned SDK, tests/mcp/peer/oauth-server.mjs) and the real keychain of the
// test session: sign-in without a browser, the manager before and after,
// the stored items, refresh with an injected clock, failed refreshes, a
// resource that names another server, and no keychain at all; against a
// server of our own, discovery from the MCP request's challenge, a server
// that wants more scope, and a pre-registered client.
#include "Core/KeychainManager.h"
#include "Core/Models/RecordIdentity.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "McpTestSupport.h"
#include "NodePeer.h"
#include "OAuthFixtureServer.h"
#include "executor/ExecutorTestSupport.h"
#include "llm/detail/Http.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

using mcptest::await;
using mcptest::NodePeer;
using llm::oauth::OAuthError;

namespace {

// A path that starts with "/" replaces the path of the issuer's URL, so the test endpoints are
// reached whatever path the issuer has. The HTTP status is not looked at, and an answer that is
// not a JSON object gives an empty one, from which value(...).toInt() reads 0.
QJsonObject serverCall(const QUrl& issuer, const QByteArray& verb, const QString& path)
{
    llm::detail::HttpCall call;
    call.verb = verb;
    call.request = QNetworkRequest(issuer.resolved(QUrl(path)));
    if (verb == "POST")
        call.body = QByteArray("");
    const llm::detail::HttpResponse response = await(llm::detail::httpCall(nullptr, call));
    return QJsonDocument::fromJson(response.body).object();
}

// Reads the item straight from the keychain, past any provider. A missing item and one that does
// not parse as an object both come back empty, which is why the tests use isEmpty() to mean that
// the item is gone.
QJsonObject record(const QString& key)
{
    const std::optional<QString> text = await(KeychainManager::loadSilently(key));
    return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
}

// Lets a test compare the text of an OAuthError with ==. Any other exception passes through and
// fails the test, and the placeholder returned when nothing was thrown matches no expected
// message.
QString describe(std::function<void()> action)
{
    try {
        action();
    } catch (const OAuthError& error) {
        return error.description();
    }
    return QStringLiteral("<no failure>");
}

// The random serverID is what ties a test together: every keychain key is derived from it, so
// tests do not see each other's items, while separate providers, a manager and the command line
// client within one test all share the same stored tokens.
class OAuthProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        // Every line, the library's included, so the scan below sees them all.
        QLoggingCategory::setFilterRules(QStringLiteral("llm.debug=true\nio.kelm.Kelm.*=true"));
        // Set last, because a non-empty serverID is how TearDown knows that set-up went through.
        // GTEST_SKIP returns from here earlier, and the framework calls TearDown even then.
        serverID = RecordIdentity::uuidText(QUuid::createUuid());
    }

    void TearDown() override
    {
        if (serverID.isEmpty())
            return;
        // Removes the tokens and the client registration in one call. The typed client secret is
        // an item of its own and survives that, so it is deleted separately.
        await(MCPOAuthProvider::revokeTokens(serverID));
        await(MCPOAuthProvider::deleteClientSecret(serverID));
        QLoggingCategory::setFilterRules(QString());
    }

    // Each call builds a new provider with nothing in memory, so whatever it knows of an earlier
    // sign-in it has read from the keychain. The headless sign-in stands in for the browser.
    std::shared_ptr<MCPOAuthProvider> provider(const QUrl& url, QString clientId = {})
    {
        auto made = std::make_shared<MCPOAuthProvider>(serverID, url, clientId, std::nullopt, std::nullopt);
        made->setSignIn(MCPOAuthProvider::headlessSignIn());
        return made;
    }
    std::shared_ptr<MCPOAuthProvider> provider(const NodePeer& peer, QString clientId = {})
    {
        return provider(peer.url(), clientId);
    }

    // The id is the same one that provider() uses, so a manager given this config finds the tokens
    // that a provider from this fixture has stored.
    MCPServerConfig config(const QUrl& url) const
    {
        MCPServerConfig made("Protected", MCPServerType::remote, std::nullopt, std::nullopt, url.toString(),
                             MCPTransportType::http);
        made.id = QUuid(serverID);
        made.oauthEnabled = true;
        return made;
    }
    MCPServerConfig config(const NodePeer& peer) const { return config(peer.url()); }

    // A provider whose clock runs `seconds` ahead of the real one.
    std::shared_ptr<MCPOAuthProvider> later(const NodePeer& peer, qint64 seconds)
    {
        // Only this provider's clock moves; the server keeps real time. A token can therefore be
        // due or expired for the client while the server would still accept it. The lambda copies
        // the seconds, as it is called after this function has returned.
        auto made = provider(peer);
        made->setClock([seconds] { return QDateTime::currentDateTimeUtc().addSecs(seconds); });
        return made;
    }

    // Both helpers read the stored item and not a provider's answer, so they show what was really
    // saved. With no item they give an empty string.
    QString accessToken() { return record(MCPOAuthProvider::tokensKey(serverID)).value("tokens").toObject().value("access_token").toString(); }
    QString refreshToken() { return record(MCPOAuthProvider::tokensKey(serverID)).value("tokens").toObject().value("refresh_token").toString(); }

    QString serverID;
};

TEST_F(OAuthProviderTest, SignInStoresTokensAndTheServerGoesFromRequiredToConnected)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    // Capturing has to begin before the first connection, or the scan at the end would miss the
    // lines of discovery, registration and the token exchange.
    executortest::LogCapture logs;
    MCPManager manager;
    const MCPServerConfig server = config(peer);
    manager.setServerConfigs({server});

    // A connection that fails for want of authorization does not throw here. The outcome is found
    // in connectionStatus, so that is what has to be checked after the await.
    await(manager.connectServer(server));
    EXPECT_EQ(manager.connectionStatus(server.id),
              MCPConnectionStatus::error("OAuth authorization required. Click Authorize in MCP settings."));
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::notAuthorized);

    // This provider is not the manager's own. The connection further down succeeds only because
    // both go through the keychain.
    await(provider(peer)->authorize());
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::authorized);

    // The stored items, in their formats.
    const QJsonObject tokens = record(MCPOAuthProvider::tokensKey(serverID));
    const double savedAt = tokens.value("savedAt").toDouble();
    // savedAt counts seconds from an epoch that lies 978307200 s after the Unix one, so the same
    // offset is taken off the current time before comparing. The tolerance of 60 s covers the time
    // the sign-in takes.
    const double nowReference = double(QDateTime::currentSecsSinceEpoch() - 978307200);
    EXPECT_NEAR(savedAt, nowReference, 60);
    const QJsonObject set = tokens.value("tokens").toObject();
    EXPECT_FALSE(set.value("access_token").toString().isEmpty());
    EXPECT_FALSE(set.value("refresh_token").toString().isEmpty());
    EXPECT_EQ(set.value("expires_in").toDouble(), 3600);
    // Token type names are case-insensitive in OAuth, so the server may answer "Bearer" or
    // "bearer".
    EXPECT_EQ(set.value("token_type").toString().toLower(), "bearer");
    const QJsonObject client = record(MCPOAuthProvider::clientInfoKey(serverID));
    const QString clientId = client.value("client_id").toString();
    const QString clientSecret = client.value("client_secret").toString();
    EXPECT_FALSE(clientId.isEmpty());
    EXPECT_FALSE(clientSecret.isEmpty());

    // The same manager with the same config is simply asked again; no new configuration is needed
    // for it to pick up the stored tokens.
    await(manager.connectServer(server));
    ASSERT_EQ(manager.connectionStatus(server.id), MCPConnectionStatus::connected())
        << manager.connectionStatus(server.id).value_or(MCPConnectionStatus()).errorText.toStdString();
    // value() gives a default tool when the name is not in the list, so execute has to be tested
    // before it is called.
    const llm::Tool whoami = manager.activeTools(std::nullopt).value("whoami");
    ASSERT_TRUE(whoami.execute);
    // The server answers with the client it sees behind the token, which ties the token in use to
    // the registration in the keychain.
    EXPECT_EQ(await(whoami.execute(QJsonObject(), llm::ToolCallContext{"w", {}})).toString(), clientId);

    const QJsonObject stats = serverCall(peer.issuer(), "GET", "/test/stats");
    // Counted over both connections and the sign-in: the connection that ended in "authorization
    // required" registered no client and exchanged no code.
    EXPECT_EQ(stats.value("registrations").toInt(), 1);
    EXPECT_EQ(stats.value("codeExchanges").toInt(), 1);
    // The tokens were asked for this server (RFC 8707).
    EXPECT_EQ(stats.value("lastResource").toString(), peer.url().toString());
    await(manager.disconnectServer(server.id));

    // No token, secret or code in any log line.
    const QStringList lines = logs.lines();
    // Without this check an empty capture would pass every search below.
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& secret : {set.value("access_token").toString(), set.value("refresh_token").toString(), clientSecret})
        EXPECT_FALSE(logs.containsText(secret));
    for (const QString& line : lines) {
        // The code and the state are not known to the test, so it looks for their parameter names
        // in place of their values.
        EXPECT_FALSE(line.contains("code=")) << line.toStdString();
        EXPECT_FALSE(line.contains("state=")) << line.toStdString();
    }

    await(MCPOAuthProvider::revokeTokens(serverID));
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::notAuthorized);
    // The registration goes along with the tokens, so a provider without a configured client has
    // none left after this.
    EXPECT_TRUE(record(MCPOAuthProvider::clientInfoKey(serverID)).isEmpty());
}

TEST_F(OAuthProviderTest, TokensRefreshOnceWhenDueAndTheNewOnesWork)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    // The times below are counted from this lifetime of 600 s. After 299 s there are 301 s left,
    // and after 301 s there are 299 s left, which puts the two checks on either side of the 300 s
    // margin at which a refresh becomes due.
    ASSERT_TRUE(peer.startOAuthServer({{"TOKEN_LIFETIME", "600"}})) << peer.errors().toStdString();
    await(provider(peer)->authorize());
    const QString first = accessToken();
    const QString firstRefresh = refreshToken();

    // 299 s later: more than 300 s remain, nothing happens.
    EXPECT_EQ(await(later(peer, 299)->tokens())->accessToken, first);
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("refreshes").toInt(), 0);

    // 301 s later two callers at once: one refresh, one new token for both.
    auto due = later(peer, 301);
    // A QCoro task starts running when it is called, not when it is awaited. Both calls are
    // therefore under way before the first await, and the second one meets a refresh that is still
    // in progress. Awaiting a before calling b would test only that the new token is reused.
    QCoro::Task<std::optional<llm::oauth::TokenSet>> a = due->tokens();
    QCoro::Task<std::optional<llm::oauth::TokenSet>> b = due->tokens();
    const std::optional<llm::oauth::TokenSet> fromA = await(std::move(a));
    const std::optional<llm::oauth::TokenSet> fromB = await(std::move(b));
    ASSERT_TRUE(fromA && fromB);
    EXPECT_NE(fromA->accessToken, first);
    EXPECT_EQ(fromA->accessToken, fromB->accessToken);
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("refreshes").toInt(), 1);
    // The new token must be in the keychain as well as in the answers, because the manager below
    // reads it from there.
    EXPECT_EQ(accessToken(), fromA->accessToken);
    EXPECT_NE(refreshToken(), firstRefresh); // this server rotates them

    // The refreshed token opens the server.
    MCPManager manager;
    // The manager runs on the real clock, for which the token just saved is not due. It therefore
    // sends that very token and does not fetch another.
    const MCPServerConfig server = config(peer);
    await(manager.connectServer(server));
    EXPECT_EQ(manager.connectionStatus(server.id), MCPConnectionStatus::connected())
        << manager.connectionStatus(server.id).value_or(MCPConnectionStatus()).errorText.toStdString();
    await(manager.disconnectServer(server.id));
}

TEST_F(OAuthProviderTest, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer({{"TOKEN_LIFETIME", "600"}, {"ROTATE_REFRESH", "0"}})) << peer.errors().toStdString();
    await(provider(peer)->authorize());
    const QString refresh = refreshToken();
    ASSERT_TRUE(await(later(peer, 301)->tokens()).has_value());
    // The new record has to take over the old refresh token when the answer brings none. Saving
    // the answer just as it came would leave nothing to refresh with the next time.
    EXPECT_EQ(refreshToken(), refresh);
    // ...and it still refreshes (the record was saved 301 s "later").
    ASSERT_TRUE(await(later(peer, 301 + 301)->tokens()).has_value());
    // One refresh for each of the two providers, so neither call was answered from the stored
    // token alone.
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("refreshes").toInt(), 2);
}

// The steps build on each other and their clocks only move forward: each failure must leave behind
// the refresh token that the next step uses, until the server itself declares the grant ended.
TEST_F(OAuthProviderTest, FailedRefreshesKeepTheTokensUntilTheServerEndsTheGrant)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer({{"TOKEN_LIFETIME", "600"}})) << peer.errors().toStdString();
    await(provider(peer)->authorize());
    const QString first = accessToken();
    const QString key = MCPOAuthProvider::tokensKey(serverID);

    // A server error while the token is still good: the old one, kept.
    serverCall(peer.issuer(), "POST", "/test/fail-token?n=1");
    // At 301 s the token is due but has 299 s to live, so a failed refresh can still be answered
    // with it.
    EXPECT_EQ(await(later(peer, 301)->tokens())->accessToken, first);
    EXPECT_EQ(accessToken(), first);

    // A server error after expiry: nothing to send, but nothing deleted.
    serverCall(peer.issuer(), "POST", "/test/fail-token?n=1");
    // At 700 s the lifetime of 600 s is over, so the old access token may not be handed out. The
    // item stays because a server error says nothing about whether the grant still exists.
    EXPECT_FALSE(await(later(peer, 700)->tokens()).has_value());
    EXPECT_EQ(accessToken(), first);

    // The server back: the kept refresh token still works.
    const std::optional<llm::oauth::TokenSet> fresh = await(later(peer, 700)->tokens());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->accessToken, first);

    // The grant ended at the server (invalid_grant): the tokens go.
    serverCall(peer.issuer(), "POST", "/test/revoke-grants");
    // The last refresh was saved at 700 s, so at 1001 s its token is 301 s old: due, but not
    // expired. After a mere server error it would still be given out, as above; invalid_grant is
    // what makes the answer empty and deletes the item.
    EXPECT_FALSE(await(later(peer, 700 + 301)->tokens()).has_value());
    EXPECT_TRUE(record(key).isEmpty());
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::notAuthorized);
}

TEST_F(OAuthProviderTest, AResourceThatNamesAnotherServerIsRefusedBeforeAnythingIsSent)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer({{"ADVERTISED_RESOURCE", "http://127.0.0.1:1/other"}}))
        << peer.errors().toStdString();
    // The text is kept in a variable because the manager must later report exactly the same one.
    const QString failure = describe([&] { await(provider(peer)->authorize()); });
    EXPECT_EQ(failure, QStringLiteral("Resource check failed: the protected resource metadata names "
                                      "http://127.0.0.1:1/other, not the server's URL %1")
                           .arg(peer.url().toString()));
    // Nothing reached the authorization server, nothing was stored.
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("registrations").toInt(), 0);
    EXPECT_TRUE(record(MCPOAuthProvider::clientInfoKey(serverID)).isEmpty());

    MCPManager manager;
    const MCPServerConfig server = config(peer);
    await(manager.connectServer(server));
    // A plain connection runs into the same check and shows its message, not the usual request to
    // click Authorize, which could not help here.
    EXPECT_EQ(manager.connectionStatus(server.id), MCPConnectionStatus::error(failure));
}

TEST_F(OAuthProviderTest, StoredItemsAreReadAsTheyAreKept)
{
    const QUrl url("https://mcp.example/mcp");
    // No server answers at this URL and no sign-in is set. The test works on stored items and the
    // clock alone.
    auto made = std::make_shared<MCPOAuthProvider>(serverID, url, "configured-id", QString("configured-secret"), std::nullopt);

    // A registration from an earlier sign-in wins over the configured client.
    ASSERT_FALSE(await(KeychainManager::save(MCPOAuthProvider::clientInfoKey(serverID),
                                             R"({"client_id":"registered","client_secret":"s"})")));
    EXPECT_EQ(await(made->clientInformation())->clientId, "registered");
    // Removes the registration, and only then does the configured client become visible.
    await(MCPOAuthProvider::revokeTokens(serverID));
    const std::optional<llm::oauth::ClientInformation> configured = await(made->clientInformation());
    EXPECT_EQ(configured->clientId, "configured-id");
    EXPECT_EQ(configured->clientSecret, std::optional<QString>("configured-secret"));
    // An empty client id counts as no configured client, so the result is empty and not a client
    // with an empty id.
    auto unconfigured = std::make_shared<MCPOAuthProvider>(serverID, url, QString(), std::nullopt, std::nullopt);
    EXPECT_FALSE(await(unconfigured->clientInformation()).has_value());

    const QString key = MCPOAuthProvider::tokensKey(serverID);
    const double savedAt = double(QDateTime::currentSecsSinceEpoch() - 978307200);
    // A failed ASSERT returns from the function it stands in, which must return void. Here that
    // ends the lambda alone, and the test goes on to its next check.
    auto store = [&](const QJsonObject& object) {
        ASSERT_FALSE(await(KeychainManager::save(key, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)))));
    };
    const QJsonObject tokens{{"access_token", "at"}, {"token_type", "Bearer"}};
    // The clock stays set on the shared provider after the call, so a step that needs another time
    // has to set it again, as the one with 400 s does.
    auto farFuture = [&] {
        made->setClock([] { return QDateTime::currentDateTimeUtc().addYears(5); });
        return await(made->tokens());
    };

    // No lifetime, or one past what a date holds: given as they are, however old.
    store({{"savedAt", savedAt}, {"tokens", tokens}});
    EXPECT_EQ(farFuture()->accessToken, "at");
    QJsonObject lasting = tokens;
    // A valid JSON number, yet far too large for a 64-bit count of seconds. The expiry worked out
    // from it must not wrap round into the past, or a token that lasts would be thrown away as
    // expired.
    lasting.insert("expires_in", 1e300);
    store({{"savedAt", savedAt}, {"tokens", lasting}});
    EXPECT_EQ(farFuture()->accessToken, "at");
    EXPECT_FALSE(record(key).isEmpty());
    // No save time: no tokens, and the item stays.
    store({{"tokens", tokens}});
    // Without savedAt the age of the token cannot be worked out, so it is not given out, even
    // though it names no lifetime.
    EXPECT_FALSE(farFuture().has_value());
    EXPECT_FALSE(record(key).isEmpty());
    // Expired without a refresh token: deleted.
    QJsonObject expiring = tokens;
    expiring.insert("expires_in", 600);
    store({{"savedAt", savedAt}, {"tokens", expiring}});
    // After 400 of 600 s there are 200 s left: inside the 300 s margin, but not expired. The token
    // is handed out and the item stays for the next step, which moves the same item past its
    // expiry.
    made->setClock([] { return QDateTime::currentDateTimeUtc().addSecs(400); });
    EXPECT_EQ(await(made->tokens())->accessToken, "at"); // due, but nothing to refresh with
    EXPECT_FALSE(farFuture().has_value());
    EXPECT_TRUE(record(key).isEmpty());

    // Invalidation with the verifier scope forgets the verifier only.
    store({{"savedAt", savedAt}, {"tokens", tokens}});
    await(made->saveCodeVerifier("verifier"));
    // The tokens are stored again just before this so that the check can tell the scopes apart:
    // the verifier is gone afterwards and the token item is still there.
    await(made->invalidateCredentials(llm::oauth::InvalidationScope::verifier));
    EXPECT_FALSE(record(key).isEmpty());
    EXPECT_EQ(describe([&] { await(made->codeVerifier()); }), "No PKCE code verifier found");
    // Works on the item that the narrower invalidation left in place.
    await(made->invalidateCredentials(llm::oauth::InvalidationScope::tokens));
    EXPECT_TRUE(record(key).isEmpty());

    // The client secret, kept and deleted.
    EXPECT_FALSE(await(MCPOAuthProvider::saveClientSecret(serverID, "typed-secret")).has_value());
    EXPECT_EQ(await(KeychainManager::loadSilently(MCPOAuthProvider::clientSecretKey(serverID))),
              std::optional<QString>("typed-secret"));
    await(MCPOAuthProvider::deleteClientSecret(serverID));
    EXPECT_FALSE(await(KeychainManager::loadSilently(MCPOAuthProvider::clientSecretKey(serverID))).has_value());
}

TEST_F(OAuthProviderTest, TheCommandLineClientSignsInWithoutABrowser)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    // Blocking in waitForFinished is possible here because the server is a process of its own and
    // keeps answering meanwhile. A failed EXPECT does not stop the lambda, so the output is
    // returned in any case.
    auto run = [&](const QStringList& arguments) {
        QProcess cli;
        cli.start(QStringLiteral(KELM_MCP_CLI), arguments);
        EXPECT_TRUE(cli.waitForFinished(60000));
        EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
        return QString::fromUtf8(cli.readAllStandardOutput());
    };
    // Under an id of its own: signed in, called, and its items gone again.
    EXPECT_TRUE(run({"--oauth-headless", "--call", "echo", "--args", R"({"message":"scripted"})", peer.url().toString()})
                    .contains("Echo: scripted"));
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("codeExchanges").toInt(), 1);

    // Under a given id the tokens stay, and a later run uses them.
    run({"--oauth-headless", "--server-id", serverID, peer.url().toString()});
    EXPECT_EQ(await(MCPOAuthProvider::authorizationStatus(serverID)), MCPOAuthAuthorization::authorized);
    const QString clientId = record(MCPOAuthProvider::clientInfoKey(serverID)).value("client_id").toString();
    // This run uses --oauth, without the headless sign-in, and still needs no browser because the
    // tokens of the run before are found under the same id. The answer names the client that was
    // registered then.
    EXPECT_EQ(run({"--oauth", "--server-id", serverID, "--call", "whoami", peer.url().toString()}).trimmed(),
              QStringLiteral(R"({"content":[{"text":"%1","type":"text"}]})").arg(clientId));
    // One exchange for the run under its own id and one for the first run under serverID. The last
    // run added none.
    EXPECT_EQ(serverCall(peer.issuer(), "GET", "/test/stats").value("codeExchanges").toInt(), 2);
}

TEST_F(OAuthProviderTest, AuthorizeReadsTheChallengeOfTheServersMcpRequest)
{
    // The server challenges its POSTs only; its metadata is where the
    // challenge says, and so is the scope it wants.
    OAuthFixtureServer fixture;
    fixture.challengeScope = "mcp:read";
    ASSERT_TRUE(fixture.listen());
    await(provider(fixture.mcpUrl())->authorize());
    // The order is the point: the MCP request comes first, and the metadata is then fetched from
    // the address in its challenge, with no attempt at a standard location in between. Later
    // requests are left out of the comparison.
    EXPECT_EQ(fixture.requestLines().mid(0, 2), (QStringList{"POST /mcp", "GET /meta/custom"}));
    ASSERT_EQ(fixture.signIns().size(), 1);
    EXPECT_EQ(fixture.signIns().first().value("scope"), "mcp:read");
    EXPECT_EQ(fixture.signIns().first().value("resource"), fixture.mcpUrl().toString());

    MCPManager manager;
    const MCPServerConfig server = config(fixture.mcpUrl());
    await(manager.connectServer(server));
    EXPECT_EQ(manager.connectionStatus(server.id), MCPConnectionStatus::connected())
        << manager.connectionStatus(server.id).value_or(MCPConnectionStatus()).errorText.toStdString();
    await(manager.disconnectServer(server.id));
}

TEST_F(OAuthProviderTest, AServerThatWantsMoreScopeGetsItAtTheNextAuthorize)
{
    OAuthFixtureServer fixture;
    fixture.challengeScope = "mcp:read";
    ASSERT_TRUE(fixture.listen());
    await(provider(fixture.mcpUrl())->authorize());
    MCPManager manager;
    const MCPServerConfig server = config(fixture.mcpUrl());
    manager.setServerConfigs({server});
    // Looks the tool up afresh on each call, since the list can change with the connection, and
    // turns every outcome into text: the result, the client error or a placeholder when the tool
    // is not listed.
    auto write = [&] {
        const llm::Tool tool = manager.activeTools(std::nullopt).value("write");
        if (!tool.execute)
            return QStringLiteral("<no tool>");
        try {
            return await(tool.execute(QJsonObject(), llm::ToolCallContext{"w", {}})).toString();
        } catch (const llm::mcp::ClientError& error) {
            return error.description();
        }
    };
    await(manager.connectServer(server));
    // A connection may not open a browser: the call fails and says what to do.
    EXPECT_EQ(write(), "OAuth authorization required. Click Authorize in MCP settings.");

    // Authorize signs in afresh for what the server asked, not with a refresh.
    await(provider(fixture.mcpUrl())->authorize());
    ASSERT_EQ(fixture.signIns().size(), 2);
    // The new sign-in asks for the scope already held together with the missing one, so the new
    // tokens do not lose what the old ones allowed.
    EXPECT_EQ(fixture.signIns().last().value("scope"), "mcp:read mcp:write");
    // Goes over all token requests so far. A single refresh would show up as grant_type
    // "refresh_token".
    for (const auto& form : fixture.tokenRequests())
        EXPECT_EQ(form.value("grant_type"), "authorization_code");
    // Connects again so that the repeated call goes out under the new grant.
    await(manager.connectServer(server));
    EXPECT_EQ(write(), "written");
    await(manager.disconnectServer(server.id));

    // Once granted, the next Authorize is an ordinary one again.
    await(provider(fixture.mcpUrl())->authorize());
    // The demand for more scope must be forgotten once it is met. If it lingered, every later
    // Authorize would send the user through a full sign-in again.
    EXPECT_EQ(fixture.signIns().size(), 2);
}

TEST_F(OAuthProviderTest, TheCommandLineClientSignsInWithAPreRegisteredClient)
{
    OAuthFixtureServer fixture;
    fixture.preRegisteredClientId = "pre-client";
    fixture.preRegisteredSecret = "pre-secret";
    ASSERT_TRUE(fixture.listen());
    // One run of the client: the extra arguments, what it gets on standard input, and the text to
    // look for, which is searched in standard output when the exit code is 0 and in standard error
    // otherwise.
    struct Run {
        QStringList secret;
        QByteArray input;
        int exitCode;
        QString printed;
    };
    const Run runs[] = {
        {{"--client-secret", "pre-secret"}, {}, 0, "Echo: hi"},
        // From standard input, out of the process list.
        {{"--client-secret", "-"}, "pre-secret\n", 0, "Echo: hi"},
        {{}, {}, 1, "The authorization server does not accept this client (invalid_client)"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.secret.join(' ').toStdString());
        QProcess cli;
        // The server answers from this process's event loop.
        cli.start(QStringLiteral(KELM_MCP_CLI), QStringList{"--oauth-headless", "--client-id", "pre-client"} + r.secret
                                                    + QStringList{"--call", "echo", "--args", R"({"message":"hi"})",
                                                                  fixture.mcpUrl().toString()});
        cli.write(r.input);
        // The channel closes once the pending input has been written, so a client that reads the
        // secret from standard input comes to its end and does not wait for more.
        cli.closeWriteChannel();
        // waitForFinished would block the event loop that the fixture server answers from, and the
        // client would wait for a reply until the time ran out. waitUntil keeps the loop running.
        ASSERT_TRUE(mcptest::waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 60000));
        EXPECT_EQ(cli.exitCode(), r.exitCode);
        const QString printed = QString::fromUtf8(r.exitCode == 0 ? cli.readAllStandardOutput() : cli.readAllStandardError());
        EXPECT_TRUE(printed.contains(r.printed)) << printed.toStdString();
    }
    // A configured client id takes the place of dynamic registration, and the run that is refused
    // does not fall back to registering either.
    EXPECT_EQ(fixture.registrations(), 0);
    const QList<QMap<QString, QString>> tokens = fixture.tokenRequests();
    // The run without a secret is counted too: it got as far as the token request and was refused
    // there. The assertion also guards the indexed reads below.
    ASSERT_EQ(tokens.size(), 3);
    for (const QMap<QString, QString>& form : tokens)
        EXPECT_EQ(form.value("client_id"), "pre-client");
    EXPECT_EQ(tokens[0].value("client_secret"), "pre-secret");
    // The input was "pre-secret\n", so the line break has to be taken off before the secret is
    // sent.
    EXPECT_EQ(tokens[1].value("client_secret"), "pre-secret");
}

TEST_F(OAuthProviderTest, WithoutTheSecretServiceThereIsNoSignIn)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The path lies in a fresh temporary directory where no socket exists, so the client finds no
    // session bus and with it no Secret Service, while this test process keeps its own.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
    // Moves the client's data directory into the temporary one, so that a key file written as a
    // substitute would turn up where the check below looks.
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    // Both modes have to stop with the same message; otherwise the user might go through a sign-in
    // whose tokens cannot be kept.
    for (const char* mode : {"--oauth-headless", "--oauth"}) {
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(KELM_MCP_CLI), {mode, peer.url().toString()});
        ASSERT_TRUE(cli.waitForFinished(60000));
        EXPECT_EQ(cli.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(cli.readAllStandardError()).trimmed(),
                  "OAuth sign-in needs the system keychain, and no Secret Service (such as GNOME Keyring or KWallet) "
                  "is running")
            << mode;
    }
    // Nothing was written anywhere else instead.
    EXPECT_FALSE(QFileInfo::exists(home.filePath("data/kelm/.keys")));
    const QJsonObject stats = serverCall(peer.issuer(), "GET", "/test/stats");
    // The keychain is checked before the authorization server is asked for anything, so the failed
    // runs leave no registered client there.
    EXPECT_EQ(stats.value("registrations").toInt(), 0);
    EXPECT_EQ(stats.value("codeExchanges").toInt(), 0);
}

} // namespace
