// The OAuth flow of the LLM library through the streamable-HTTP transport,
// against a server of our own that is resource server and authorization
// server in one, with a client provider that keeps everything in memory:
// the order of discovery, what registration, the authorization URL and the
// token requests carry, the checks of the metadata, and what a failed
// refresh does to stored credentials.
#include "HttpFixtureServer.h"
#include "McpTestSupport.h"
#include "OAuthFixtureServer.h"
#include "llm/mcp/AuthorizationProbe.h"
#include "llm/mcp/Client.h"
#include "llm/mcp/StreamableHttpTransport.h"
#include "llm/oauth/AuthFlow.h"
#include "llm/oauth/Pkce.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

using namespace llm::oauth;
using llm::mcp::ClientError;
using mcptest::await;

namespace {

// Runs the client's OAuth flow over real HTTP: a scripted server answers, an in-memory provider
// records what the flow hands it, and the tests compare both sides. The provider is the state that
// links separate steps: a first connect leaves a client, a verifier and a pending request in it,
// and a later auth() with a code reads them back, so both steps need the same object. The first
// tests use ProtectedServer, whose answers depend on fields read when a request arrives. The later
// ones use OAuthFixtureServer and a provider that completes the sign-in itself, so one connect
// passes through the whole flow.
class MemoryProvider : public OAuthClientProvider {
public:
    std::optional<ClientInformation> client;
    std::optional<TokenSet> stored;
    // Has to outlive the sign-in: the token request sends it as code_verifier to match the
    // challenge in the authorization URL.
    std::optional<QString> verifier;
    // Stays empty until the flow starts a sign-in, so has_value() tells whether it got that far.
    // Nothing in the provider clears it; a test that looks twice must reset it.
    std::optional<AuthorizationRequest> redirected;
    // Gains one entry per call, so comparing it with a one-element list also proves that the flow
    // did not invalidate twice.
    QList<InvalidationScope> invalidated;

    QUrl redirectUrl() const override { return QUrl("kelm://oauth/callback"); }
    QJsonObject clientMetadata() const override
    {
        // The redirect URI is the same text as redirectUrl(). With client_secret_post the secret
        // travels as a form field, which is where the first test looks for it.
        return {{"client_name", "Kelm"},
                {"redirect_uris", QJsonArray{"kelm://oauth/callback"}},
                {"token_endpoint_auth_method", "client_secret_post"}};
    }
    QCoro::Task<std::optional<ClientInformation>> clientInformation() override
    {
        // The copy detaches the result from the member, so a later invalidateCredentials() can
        // reset the member without changing what the flow already holds.
        std::optional<ClientInformation> copy = client;
        co_return copy;
    }
    QCoro::Task<void> saveClientInformation(ClientInformation information) override
    {
        client = information;
        co_return;
    }
    QCoro::Task<std::optional<TokenSet>> tokens() override
    {
        std::optional<TokenSet> copy = stored;
        co_return copy;
    }
    QCoro::Task<void> saveTokens(TokenSet tokens) override
    {
        stored = tokens;
        co_return;
    }
    QCoro::Task<void> redirectToAuthorization(AuthorizationRequest request) override
    {
        redirected = request;
        co_return;
    }
    QCoro::Task<void> saveCodeVerifier(QString value) override
    {
        verifier = value;
        co_return;
    }
    QCoro::Task<QString> codeVerifier() override
    {
        // Without a saved verifier this gives a null string instead of throwing from an empty
        // optional.
        QString copy = verifier.value_or(QString());
        co_return copy;
    }
    QCoro::Task<void> invalidateCredentials(InvalidationScope scope) override
    {
        // Recorded before the scope is looked at, so a scope that clears neither member still
        // shows in the list.
        invalidated << scope;
        // The scope `all` passes both conditions and clears both members; `tokens` keeps the
        // client, so the next sign-in can go without a registration. The verifier is left alone in
        // either case.
        if (scope == InvalidationScope::all || scope == InvalidationScope::tokens)
            stored.reset();
        if (scope == InvalidationScope::all || scope == InvalidationScope::client)
            client.reset();
        co_return;
    }
};

QMap<QString, QString> form(const QByteArray& body)
{
    QMap<QString, QString> fields;
    for (const QByteArray& part : body.split('&')) {
        // The first "=" separates name and value, so further ones belong to the value: "code=a=b"
        // gives "a=b".
        const qsizetype equals = part.indexOf('=');
        fields.insert(QUrl::fromPercentEncoding(part.left(equals)), QUrl::fromPercentEncoding(part.mid(equals + 1)));
    }
    return fields;
}

// Resource server at /mcp, its metadata at a path only the 401 names, and
// an authorization server at the root.
struct ProtectedServer {
    HttpFixtureServer server;
    QString issuer;                 // what the metadata calls the issuer (default: the root URL)
    QString authorizationServer;    // what the resource's metadata names (default: the root URL)
    QList<QJsonObject> tokenAnswers; // the next answers of /token (status in "_status")
    // Equal to the access token that the first test queues for /token; that is why its second
    // connect gets in.
    QString acceptedToken = "access-1";

    ProtectedServer()
    {
        // The lambda captures `this`, so the fixture must stay where it was constructed. It reads
        // the fields above when a request arrives, which lets a test change them between two
        // requests.
        server.handler = [this](const HttpFixtureServer::Request& request,
                                const std::shared_ptr<HttpFixtureServer::Exchange>& exchange) {
            // Worked out per request, because the constructor runs before listen(). It has no
            // trailing slash, so the paths below, "/" included, are appended to it.
            const QString base = server.url("").toString();
            if (request.path == "/mcp") {
                // An exact comparison of the whole header: a missing token and an outdated one get
                // the same 401.
                if (request.header("Authorization") != "Bearer " + acceptedToken.toUtf8()) {
                    // The address in the challenge is none of the well-known ones, so a client
                    // that ignores the hint does not come across this metadata.
                    HttpFixtureServer::respondJson(*exchange, 401, {{"error", "invalid_token"}},
                                                   {{"WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\""
                                                                             + base.toUtf8() + "/meta/custom\""}});
                    return;
                }
                // A JSON-RPC message without an id is a notification and expects no result, hence
                // 202 without a body.
                if (!request.json.contains("id")) {
                    exchange->respond(202);
                    return;
                }
                // Answers as if to initialize, whatever the method was. The id is echoed because
                // the client matches answers to requests by it.
                HttpFixtureServer::respondJson(
                    *exchange, 200,
                    {{"jsonrpc", "2.0"},
                     {"id", request.json.value("id")},
                     {"result", QJsonObject{{"protocolVersion", "2025-11-25"}, {"capabilities", QJsonObject()}}}});
                return;
            }
            if (request.path == "/meta/custom") {
                // By default the authorization server is named with a trailing slash, the same
                // text as the default issuer below; the issuer check relates the two.
                HttpFixtureServer::respondJson(
                    *exchange, 200,
                    {{"resource", base + "/mcp"},
                     {"authorization_servers", QJsonArray{authorizationServer.isEmpty() ? base + "/" : authorizationServer}}});
                return;
            }
            if (request.path == "/.well-known/oauth-authorization-server") {
                // The authorization endpoint already has a query. The flow must add its own
                // parameters to it, not replace it, and the first test looks for tenant=t1 in the
                // result.
                HttpFixtureServer::respondJson(*exchange, 200,
                                               {{"issuer", issuer.isEmpty() ? base + "/" : issuer},
                                                {"authorization_endpoint", base + "/authorize?tenant=t1"},
                                                {"token_endpoint", base + "/token"},
                                                {"registration_endpoint", base + "/register"},
                                                {"response_types_supported", QJsonArray{"code"}},
                                                {"code_challenge_methods_supported", QJsonArray{"S256"}},
                                                {"token_endpoint_auth_methods_supported", QJsonArray{"client_secret_post"}}});
                return;
            }
            if (request.path == "/register") {
                // The same client for each registration, so a second one shows only in paths().
                HttpFixtureServer::respondJson(*exchange, 201, {{"client_id", "client-1"}, {"client_secret", "secret-1"}});
                return;
            }
            // An answer is used up by one request. With the queue empty the request falls through
            // to the 404 at the end, so a test has to queue an answer before the auth() call that
            // should consume it.
            if (request.path == "/token" && !tokenAnswers.isEmpty()) {
                QJsonObject answer = tokenAnswers.takeFirst();
                // take() removes "_status", so the client does not see it in the body; without the
                // key the status is 200. {"_status": 503, "error": "x"} is sent as a 503 with the
                // body {"error": "x"}.
                const int status = answer.take("_status").toInt(200);
                HttpFixtureServer::respondJson(*exchange, status, answer);
                return;
            }
            exchange->respond(404);
        };
    }

    // Gives the recorded requests as "METHOD /path" in order of arrival, a form the tests can both
    // index and search.
    QList<QByteArray> paths() const
    {
        QList<QByteArray> list;
        for (const HttpFixtureServer::Request& request : server.requests())
            list << request.method + ' ' + request.path;
        return list;
    }
};

// Makes one complete attempt and turns its outcome into text: the description of the ClientError,
// or a null string when connecting and closing both worked. A null QString equals "", so a
// comparison with "" means success. Exceptions of other types pass through to the test.
QString connectFailure(const QUrl& url, std::shared_ptr<OAuthClientProvider> provider)
{
    llm::mcp::HttpTransportOptions options;
    // The pointer is shared, so the caller's own copy still shows afterwards what the flow stored.
    options.authProvider = std::move(provider);
    llm::mcp::ClientOptions client;
    client.clientInfo = {"kelm-mcp-client", "1.0.0"};
    try {
        auto connected = await(llm::mcp::Client::connect(
            std::make_shared<llm::mcp::StreamableHttpTransport>(url.toString(), options), client));
        // Closed inside the try block, so a ClientError while closing is reported like one while
        // connecting.
        await(connected->close());
    } catch (const ClientError& error) {
        return error.description();
    }
    return {};
}

// Three steps on one provider: a connect that stops at the sign-in, an auth() call with a code,
// and a connect with the stored token. Each builds on the one before, so their order cannot
// change: the second sends the client and verifier saved by the first, and the third presents the
// token saved by the second.
TEST(OAuthFlow, A401LeadsThroughTheHintedMetadataToASignInAndItsCodeToTokens)
{
    ProtectedServer fixture;
    ASSERT_TRUE(fixture.server.listen());
    const QString base = fixture.server.url("").toString();
    auto provider = std::make_shared<MemoryProvider>();

    // First connection: no tokens, 401, discovery, registration, sign-in.
    EXPECT_EQ(connectFailure(fixture.server.url("/mcp"), provider),
              "OAuth authorization required: finish the sign-in, then connect again");
    const QList<QByteArray> order = fixture.paths();
    // An ASSERT, because the next lines read the indexes 0 to 3 and a shorter list would be read
    // past its end.
    ASSERT_GE(order.size(), 4);
    EXPECT_EQ(order[0], "POST /mcp");
    // The hint first, before any well-known address.
    EXPECT_EQ(order[1], "GET /meta/custom");
    EXPECT_EQ(order[2], "GET /.well-known/oauth-authorization-server");
    EXPECT_EQ(order[3], "POST /register");
    const HttpFixtureServer::Request registration = fixture.server.requests().at(3);
    EXPECT_EQ(registration.json.value("client_name").toString(), "Kelm");
    EXPECT_EQ(provider->client->clientId, "client-1");

    ASSERT_TRUE(provider->redirected.has_value());
    const QUrl authorization = provider->redirected->url;
    EXPECT_EQ(authorization.path(), "/authorize");
    const QUrlQuery query(authorization);
    EXPECT_EQ(query.queryItemValue("tenant"), "t1");
    EXPECT_EQ(query.queryItemValue("client_id"), "client-1");
    EXPECT_EQ(query.queryItemValue("state"), provider->redirected->state);
    EXPECT_GE(provider->redirected->state.size(), 22);
    // The issuer is kept with the request, so that the callback's iss can be compared with it
    // later.
    EXPECT_EQ(provider->redirected->issuer, base + "/");
    // The URL carries the hash and the provider holds the verifier; hashing the stored verifier
    // again proves that the two belong together.
    EXPECT_EQ(query.queryItemValue("code_challenge"), pkceChallenge(*provider->verifier));
    // FullyDecoded matters here: with the default formatting the returned value still counts as
    // percent-encoded, and this one contains ":" and "/".
    EXPECT_EQ(query.queryItemValue("resource", QUrl::FullyDecoded), base + "/mcp");

    // The code from the callback: exchanged with the verifier and the secret.
    fixture.tokenAnswers << QJsonObject{{"access_token", "access-1"}, {"token_type", "Bearer"}, {"refresh_token", "refresh-1"},
                                        {"expires_in", 3600}};
    AuthOptions options;
    options.serverUrl = fixture.server.url("/mcp");
    // The fixture does not check the code, so its text is free; what counts is that the token
    // request repeats it.
    options.authorizationCode = "code-1";
    // As Authorize does: the server's challenge names its metadata.
    const std::optional<BearerChallenge> challenge = await(llm::mcp::probeForChallenge(
        options.serverUrl, llm::mcp::HttpTransportKind::streamableHttp, {}, {"kelm-mcp-client", "1.0.0"}, {}));
    ASSERT_TRUE(challenge.has_value());
    // auth() runs outside a connection here and sees no 401 of its own, so the metadata address
    // from the challenge has to be handed to it.
    options.resourceMetadataUrl = challenge->resourceMetadataUrl;
    EXPECT_EQ(await(auth(provider, options)), AuthResult::authorized);
    // The exchange is the flow's final request, so it is the last one recorded.
    const QMap<QString, QString> exchange = form(fixture.server.requests().last().body);
    EXPECT_EQ(exchange.value("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.value("code"), "code-1");
    EXPECT_EQ(exchange.value("code_verifier"), *provider->verifier);
    EXPECT_EQ(exchange.value("redirect_uri"), "kelm://oauth/callback");
    EXPECT_EQ(exchange.value("client_id"), "client-1");
    EXPECT_EQ(exchange.value("client_secret"), "secret-1");
    // The token request names the same resource as the authorization URL did.
    EXPECT_EQ(exchange.value("resource"), base + "/mcp");
    EXPECT_EQ(provider->stored->accessToken, "access-1");

    // With the token the server answers.
    EXPECT_EQ(connectFailure(fixture.server.url("/mcp"), provider), "");
    // Narrowed to POST, so that a request with another method around the closing of the client
    // does not count.
    EXPECT_EQ(fixture.server.requests("POST").last().header("Authorization"), "Bearer access-1");
}

// Each case spoils one value and expects three things: the right message, no registration and no
// sign-in.
TEST(OAuthFlow, MetadataThatFailsACheckStopsTheFlowBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        std::function<void(ProtectedServer&)> setUp;
        const char* failure;
    };
    // In the first case the resource names this server, but the server's metadata claims another
    // issuer. In the second the address of the authorization server is itself refused.
    const Case cases[] = {
        {"issuer", [](ProtectedServer& f) { f.issuer = "https://elsewhere.example/"; },
         "Issuer check failed: the authorization server metadata names the issuer https://elsewhere.example/, not "},
        {"plain http", [](ProtectedServer& f) { f.authorizationServer = "http://auth.example/"; },
         "Refused the authorization server http://auth.example/: it is neither HTTPS nor on this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and a new provider per case, so nothing saved in one case can influence the
        // next.
        ProtectedServer fixture;
        c.setUp(fixture);
        ASSERT_TRUE(fixture.server.listen());
        auto provider = std::make_shared<MemoryProvider>();
        const QString failure = connectFailure(fixture.server.url("/mcp"), provider);
        // Compared by its beginning, because the issuer message continues after "not " with text
        // that the table leaves out.
        EXPECT_TRUE(failure.startsWith(QString::fromUtf8(c.failure))) << failure.toStdString();
        // The POST is what must not happen; the GETs that fetch the metadata have to happen for
        // the check to have something to judge.
        EXPECT_FALSE(fixture.paths().contains("POST /register"));
        EXPECT_FALSE(provider->redirected.has_value());
    }
}

// Sends a series of refresh answers through one provider and checks what is forgotten: nothing
// after a 503, the tokens after invalid_grant, tokens and client after invalid_client. The steps
// share the provider's state and depend on their order.
TEST(OAuthFlow, OnlyTheServersWordInvalidatesStoredCredentials)
{
    ProtectedServer fixture;
    ASSERT_TRUE(fixture.server.listen());
    auto provider = std::make_shared<MemoryProvider>();
    // With a client already stored the flow has no need to register, so the POST /register at the
    // end can be put down to invalid_client.
    provider->client = ClientInformation{"client-1", QString("secret-1"), std::nullopt, std::nullopt};
    TokenSet old;
    old.accessToken = "old";
    old.tokenType = "Bearer";
    // The refresh token is what makes auth() try a refresh first instead of starting a sign-in.
    old.refreshToken = "refresh-old";
    AuthOptions options;
    // No metadata address is set. The fixture answers 404 at the well-known addresses of the
    // resource, and the authorization server is found at the origin's own well-known address.
    options.serverUrl = fixture.server.url("/mcp");

    // A server failure: the flow fails, nothing is forgotten, no sign-in.
    provider->stored = old;
    fixture.tokenAnswers << QJsonObject{{"_status", 503}, {"error", "temporarily_unavailable"}};
    try {
        await(auth(provider, options));
        ADD_FAILURE() << "a 503 refresh succeeded";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::ServerError);
    }
    EXPECT_TRUE(provider->invalidated.isEmpty());
    EXPECT_EQ(provider->stored, old);
    EXPECT_FALSE(provider->redirected.has_value());

    // Refreshed without a new refresh token: the old one stays in force.
    fixture.tokenAnswers << QJsonObject{{"access_token", "new"}, {"token_type", "Bearer"}};
    // This refresh can succeed because the failed one before it left the old tokens in place.
    EXPECT_EQ(await(auth(provider, options)), AuthResult::authorized);
    EXPECT_EQ(provider->stored->accessToken, "new");
    // saveTokens() replaces the whole set, so the flow itself must copy the old refresh token into
    // the new set; otherwise the next refresh would have nothing to send.
    EXPECT_EQ(provider->stored->refreshToken, std::optional<QString>("refresh-old"));
    EXPECT_EQ(form(fixture.server.requests().last().body).value("refresh_token"), "refresh-old");

    // invalid_grant: the tokens go and a sign-in starts.
    fixture.tokenAnswers << QJsonObject{{"_status", 400}, {"error", "invalid_grant"}};
    // The result is `redirect` and not an exception: unlike the 503, this refusal can be mended by
    // a new sign-in.
    EXPECT_EQ(await(auth(provider, options)), AuthResult::redirect);
    EXPECT_EQ(provider->invalidated, QList<InvalidationScope>{InvalidationScope::tokens});
    EXPECT_FALSE(provider->stored.has_value());
    EXPECT_TRUE(provider->client.has_value());

    // invalid_client: everything goes, the client registers again.
    provider->stored = old;
    // The provider still holds the traces of the previous step. Uncleared, the list would end up
    // with two entries and the check for a new sign-in would pass on the old one.
    provider->invalidated.clear();
    provider->redirected.reset();
    fixture.tokenAnswers << QJsonObject{{"_status", 401}, {"error", "invalid_client"}};
    EXPECT_EQ(await(auth(provider, options)), AuthResult::redirect);
    EXPECT_EQ(provider->invalidated, QList<InvalidationScope>{InvalidationScope::all});
    // Registration is the last request the server sees, because MemoryProvider just records the
    // authorization URL and does not visit it.
    EXPECT_EQ(fixture.paths().last(), "POST /register");
    ASSERT_TRUE(provider->redirected.has_value());
}

// --- against a server whose discovery layout each test sets -----------------------------

// Signs in on its own: follows the sign-in page's redirects as a browser
// would, and hands the code of the callback back to the flow.
class SigningInProvider : public MemoryProvider {
public:
    // Sent as "scope" in the client metadata; the scope tests use it to see how it ranks against
    // the challenge.
    QString configuredScope;
    // Carries the code from redirectToAuthorization() to takeAuthorizationCode().
    std::optional<QString> code;

    QJsonObject clientMetadata() const override
    {
        QJsonObject metadata = MemoryProvider::clientMetadata();
        // An empty text leaves the key out, so the flow sees no configured scope rather than an
        // empty one.
        if (!configuredScope.isEmpty())
            metadata.insert("scope", configuredScope);
        return metadata;
    }
    QCoro::Task<void> redirectToAuthorization(AuthorizationRequest request) override
    {
        // Recorded before the redirects are followed, so that a sign-in failing on the way still
        // counts as started.
        redirected = request;
        QCoro::Task<QUrl> following = followAuthorizationRedirects(request.url, redirectUrl(), {});
        const QUrl callback = co_await following;
        // Throws on a state or issuer that does not belong to this request, and then `code` is not
        // assigned. A callback that passes but has no code stores nullopt.
        code = checkAuthorizationCallback(callback, request);
    }
    // std::exchange empties the member while returning it, so a code is handed out once. An
    // authorization code is good for one exchange, and a second sign-in must not meet the first
    // one's code.
    std::optional<QString> takeAuthorizationCode() override { return std::exchange(code, std::nullopt); }
};

// Unlike connectFailure() it lets exceptions out and returns the open client, which the caller has
// to close.
std::shared_ptr<llm::mcp::Client> connectTo(const QUrl& url, std::shared_ptr<OAuthClientProvider> provider)
{
    llm::mcp::HttpTransportOptions options;
    options.authProvider = std::move(provider);
    llm::mcp::ClientOptions client;
    client.clientInfo = {"kelm-mcp-client", "1.0.0"};
    // A tool call can set off a whole sign-in before its answer arrives, so the limit is set
    // explicitly.
    client.requestTimeout = std::chrono::seconds(20);
    return await(llm::mcp::Client::connect(std::make_shared<llm::mcp::StreamableHttpTransport>(url.toString(), options),
                                           client));
}

// Puts success and failure into one string, the tool's output or the error's description, so a
// test can compare either with EXPECT_EQ. The argument is fixed, which is why "echo" gives "Echo:
// hi".
QString callText(llm::mcp::Client& client, const QString& tool)
{
    try {
        return llm::mcp::toolOutput(await(client.callTool(tool, {{"message", "hi"}}))).toString();
    } catch (const ClientError& error) {
        return error.description();
    }
}

// The requests up to the first registration: what discovery asked for, in order.
QStringList discoveryOf(const OAuthFixtureServer& fixture)
{
    QStringList lines = fixture.requestLines();
    // indexOf() gives -1 when no client registered, and then the whole list is returned. With the
    // registration at index 3, the result is the three requests before it.
    const qsizetype registration = lines.indexOf("POST /register");
    return registration < 0 ? lines : lines.first(registration);
}

// Each case sets a layout and lists the requests before registration. The lists are compared
// whole, so a superfluous request fails the test just as a missing one does.
TEST(OAuthDiscovery, FindsTheServerWhereverItsMetadataIsInTheOrderOfTheRules)
{
    using At = OAuthFixtureServer::ResourceMetadataAt;
    using Server = OAuthFixtureServer::ServerMetadataAt;
    const QString resourcePath = "GET /.well-known/oauth-protected-resource/mcp";
    const QString resourceRoot = "GET /.well-known/oauth-protected-resource";
    struct Case {
        const char* name;
        std::function<void(OAuthFixtureServer&)> layout;
        QStringList discovery;
    };
    const Case cases[] = {
        {"named by the challenge", [](OAuthFixtureServer&) {},
         {"POST /mcp", "GET /meta/custom", "GET /.well-known/oauth-authorization-server"}},
        {"at the path-aware address", [&](OAuthFixtureServer& f) { f.resourceMetadataAt = At::pathWellKnown; },
         {"POST /mcp", resourcePath, "GET /.well-known/oauth-authorization-server"}},
        // Root metadata commonly names the endpoint itself as the resource.
        {"at the root address", [&](OAuthFixtureServer& f) { f.resourceMetadataAt = At::rootWellKnown; },
         {"POST /mcp", resourcePath, resourceRoot, "GET /.well-known/oauth-authorization-server"}},
        {"OpenID Connect at the root",
         [](OAuthFixtureServer& f) { f.serverMetadataAt = Server::openId; },
         {"POST /mcp", "GET /meta/custom", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"an issuer with a path",
         [](OAuthFixtureServer& f) {
             // The first two addresses put the well-known part in front of the issuer's path, the
             // third puts it behind. The fixture answers at the third, so all three appear in the
             // list.
             f.issuerPath = "/tenant1";
             f.serverMetadataAt = Server::openIdAppended;
         },
         {"POST /mcp", "GET /meta/custom", "GET /.well-known/oauth-authorization-server/tenant1",
          "GET /.well-known/openid-configuration/tenant1", "GET /tenant1/.well-known/openid-configuration"}},
        // No metadata anywhere: /authorize, /token and /register of the origin.
        {"nothing published",
         [](OAuthFixtureServer& f) {
             // Two addresses are tried for the resource and two for the authorization server
             // before the defaults are used.
             f.resourceMetadataAt = At::nowhere;
             f.serverMetadataAt = Server::nowhere;
         },
         {"POST /mcp", resourcePath, resourceRoot, "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthFixtureServer fixture;
        c.layout(fixture);
        ASSERT_TRUE(fixture.listen());
        auto provider = std::make_shared<SigningInProvider>();
        std::shared_ptr<llm::mcp::Client> client;
        // After a failed connect `client` is null and is dereferenced below, so the case ends with
        // `continue` and the remaining layouts still run.
        try {
            client = connectTo(fixture.mcpUrl(), provider);
        } catch (const ClientError& error) {
            ADD_FAILURE() << error.description().toStdString();
            continue;
        }
        EXPECT_EQ(discoveryOf(fixture), c.discovery);
        EXPECT_EQ(callText(*client, "echo"), "Echo: hi");
        // PKCE with S256 whatever the layout; the resource when it said which.
        ASSERT_EQ(fixture.signIns().size(), 1);
        const QMap<QString, QString> signIn = fixture.signIns().first();
        EXPECT_EQ(signIn.value("code_challenge_method"), "S256");
        // Without metadata the resource parameter is expected to be absent; value() then gives a
        // null string, equal to the QString() here.
        EXPECT_EQ(signIn.value("resource"), fixture.resourceMetadataAt == At::nowhere ? QString() : fixture.mcpUrl().toString());
        EXPECT_EQ(fixture.tokenRequests().first().value("code_verifier").isEmpty(), false);
        await(client->close());
    }
}

TEST(OAuthDiscovery, DefaultEndpointsAreOnlyTheServersOwn)
{
    // The resource names an authorization server elsewhere that publishes
    // nothing: no endpoints are guessed there, nothing is sent.
    HttpFixtureServer elsewhere;
    ASSERT_TRUE(elsewhere.listen());
    OAuthFixtureServer fixture;
    fixture.authorizationServer = elsewhere.url("").toString();
    ASSERT_TRUE(fixture.listen());
    auto provider = std::make_shared<SigningInProvider>();
    // The fixture's address has no trailing slash while the message shows one, hence the "/" after
    // %1.
    EXPECT_EQ(connectFailure(fixture.mcpUrl(), provider),
              QStringLiteral("The authorization server %1/ publishes no OAuth metadata").arg(elsewhere.url("").toString()));
    // Looking for metadata there is allowed; a POST would be a registration or token request to a
    // guessed endpoint.
    for (const HttpFixtureServer::Request& request : elsewhere.requests())
        EXPECT_EQ(request.method, "GET") << request.path.toStdString();
    // The flow does not fall back to the resource server's own /register either, although that one
    // would answer.
    EXPECT_EQ(fixture.registrations(), 0);
    EXPECT_FALSE(provider->redirected.has_value());
}

TEST(OAuthDiscovery, TheChallengeComesFromTheRequestThatOpensTheConnection)
{
    // GET answers 405 without a challenge; the POST of initialize is challenged.
    OAuthFixtureServer fixture;
    fixture.challengeScope = "mcp:read";
    ASSERT_TRUE(fixture.listen());
    const std::optional<BearerChallenge> challenge = await(llm::mcp::probeForChallenge(
        fixture.mcpUrl(), llm::mcp::HttpTransportKind::streamableHttp, {{"X-Api-Key", "k"}}, {"kelm-mcp-client", "1.0.0"}, {}));
    ASSERT_TRUE(challenge.has_value());
    // Resolving an absolute path against the endpoint's URL keeps scheme, host and port and
    // replaces "/mcp".
    EXPECT_EQ(challenge->resourceMetadataUrl, QUrl(fixture.mcpUrl().resolved(QUrl("/meta/custom"))));
    EXPECT_EQ(challenge->scope, std::optional<QString>("mcp:read"));
    const HttpFixtureServer::Request probe = fixture.http().requests().first();
    EXPECT_EQ(probe.method, "POST");
    EXPECT_EQ(probe.json.value("method").toString(), "initialize");
    EXPECT_EQ(probe.header("X-Api-Key"), "k");
    // The probe must go out without a token, since an accepted one would bring no challenge to
    // read.
    EXPECT_FALSE(probe.hasHeader("Authorization"));

    // A server that lets anyone in: no challenge, and its session is ended.
    HttpFixtureServer open;
    // Any method but DELETE gets a success with a session id, so the probe has a session to end.
    open.handler = [](const HttpFixtureServer::Request& request, const std::shared_ptr<HttpFixtureServer::Exchange>& x) {
        if (request.method == "DELETE")
            x->respond(200);
        else
            HttpFixtureServer::respondJson(*x, 200, {{"jsonrpc", "2.0"}, {"id", 0}, {"result", QJsonObject()}},
                                           {{"Mcp-Session-Id", "s-9"}});
    };
    ASSERT_TRUE(open.listen());
    EXPECT_FALSE(await(llm::mcp::probeForChallenge(open.url("/mcp"), llm::mcp::HttpTransportKind::streamableHttp, {},
                                                   {"kelm-mcp-client", "1.0.0"}, {}))
                     .has_value());
    // The DELETE may arrive after the probe has returned, so the test waits for it instead of
    // looking once.
    ASSERT_TRUE(mcptest::waitUntil([&] { return !open.requests("DELETE").isEmpty(); }));
    EXPECT_EQ(open.requests("DELETE").first().header("Mcp-Session-Id"), "s-9");
}

TEST(OAuthScopes, TheChallengesScopeComesFirstThenTheConfiguredThenWhatTheResourceLists)
{
    struct Case {
        const char* challenge;
        const char* configured;
        QStringList supported;
        const char* asked; // "<none>": no scope parameter
    };
    // In the second row the configured "offline_access" is added behind the challenge's scopes,
    // while "files", which is in both, appears once. In the fourth row the list becomes one text
    // separated by a space.
    const Case cases[] = {
        {"mcp:read", "", {"a", "b"}, "mcp:read"},
        {"mcp:read files", "offline_access files", {}, "mcp:read files offline_access"},
        {"", "profile", {"a", "b"}, "profile"},
        {"", "", {"a", "b"}, "a b"},
        {"", "", {}, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.challenge << " | " << c.configured);
        OAuthFixtureServer fixture;
        fixture.challengeScope = c.challenge;
        fixture.scopesSupported = c.supported;
        ASSERT_TRUE(fixture.listen());
        auto provider = std::make_shared<SigningInProvider>();
        provider->configuredScope = c.configured;
        // The sign-in takes place while connecting, so the client can be closed at once and the
        // fixture inspected afterwards.
        await(connectTo(fixture.mcpUrl(), provider)->close());
        ASSERT_EQ(fixture.signIns().size(), 1);
        const QMap<QString, QString> signIn = fixture.signIns().first();
        // contains() separates an absent parameter from an empty one, which value() alone would
        // show alike.
        EXPECT_EQ(signIn.contains("scope") ? signIn.value("scope") : QString("<none>"), QString::fromUtf8(c.asked));
    }
}

// The 403 for "write" arrives in the middle of a tool call; the flow signs in again and repeats
// the call, so callText() sees just the final outcome.
TEST(OAuthScopes, AnInsufficientScopeLeadsToOneSignInForMoreThenAClearFailure)
{
    OAuthFixtureServer fixture;
    fixture.challengeScope = "mcp:read";
    ASSERT_TRUE(fixture.listen());
    auto provider = std::make_shared<SigningInProvider>();
    std::shared_ptr<llm::mcp::Client> client = connectTo(fixture.mcpUrl(), provider);
    EXPECT_EQ(fixture.signIns().last().value("scope"), "mcp:read");

    // The server asks for more: a new sign-in with what it asks for (not a
    // refresh, which keeps the scope), and the call goes through.
    EXPECT_EQ(callText(*client, "write"), "written");
    ASSERT_EQ(fixture.signIns().size(), 2);
    // Both scopes are requested, so the new token does not lose the one the connection already
    // had.
    EXPECT_EQ(fixture.signIns().last().value("scope"), "mcp:read mcp:write");
    for (const auto& form : fixture.tokenRequests())
        EXPECT_EQ(form.value("grant_type"), "authorization_code");
    await(client->close());

    // A server that never grants it: one more sign-in, then a plain refusal.
    OAuthFixtureServer stingy;
    stingy.challengeScope = "mcp:read";
    // The fixture leaves this scope out of what it grants: asked for both, it issues a token for
    // "mcp:read", and the repeated call is refused again.
    stingy.refusedScope = "mcp:write";
    ASSERT_TRUE(stingy.listen());
    // A new provider, so that no client or token of the first server is presented to this one.
    client = connectTo(stingy.mcpUrl(), std::make_shared<SigningInProvider>());
    EXPECT_EQ(callText(*client, "write"), "The server still refuses the request: it needs the scope "
                                          "\"mcp:read mcp:write\", which the new sign-in did not grant");
    // One sign-in for the connection and one for the call; a third would mean that the flow
    // repeats itself on a refusal.
    EXPECT_EQ(stingy.signIns().size(), 2);
    // Each call gets its one step-up; the connection itself is fine.
    EXPECT_EQ(callText(*client, "echo"), "Echo: hi");
    await(client->close());
}

} // namespace
