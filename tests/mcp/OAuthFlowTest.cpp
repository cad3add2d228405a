// The OAuth flow of the LLM library through the streamable-HTTP transport,
// against a server of our own that is resource server and authorization
// server in one, with a client provider that keeps everything in memory:
// the order of discovery, what registration, the authorization URL and the
// token requests carry, the checks of the metadata, and what a failed
// refresh does to stored credentials.
#include "HttpFixtureServer.h"
#include "McpTestSupport.h"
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

class MemoryProvider : public OAuthClientProvider {
public:
    std::optional<ClientInformation> client;
    std::optional<TokenSet> stored;
    std::optional<QString> verifier;
    std::optional<AuthorizationRequest> redirected;
    QList<InvalidationScope> invalidated;

    QUrl redirectUrl() const override { return QUrl("kelm://oauth/callback"); }
    QJsonObject clientMetadata() const override
    {
        return {{"client_name", "Kelm"},
                {"redirect_uris", QJsonArray{"kelm://oauth/callback"}},
                {"token_endpoint_auth_method", "client_secret_post"}};
    }
    QCoro::Task<std::optional<ClientInformation>> clientInformation() override
    {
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
        QString copy = verifier.value_or(QString());
        co_return copy;
    }
    QCoro::Task<void> invalidateCredentials(InvalidationScope scope) override
    {
        invalidated << scope;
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
    QString acceptedToken = "access-1";

    ProtectedServer()
    {
        server.handler = [this](const HttpFixtureServer::Request& request,
                                const std::shared_ptr<HttpFixtureServer::Exchange>& exchange) {
            const QString base = server.url("").toString();
            if (request.path == "/mcp") {
                if (request.header("Authorization") != "Bearer " + acceptedToken.toUtf8()) {
                    HttpFixtureServer::respondJson(*exchange, 401, {{"error", "invalid_token"}},
                                                   {{"WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\""
                                                                             + base.toUtf8() + "/meta/custom\""}});
                    return;
                }
                if (!request.json.contains("id")) {
                    exchange->respond(202);
                    return;
                }
                HttpFixtureServer::respondJson(
                    *exchange, 200,
                    {{"jsonrpc", "2.0"},
                     {"id", request.json.value("id")},
                     {"result", QJsonObject{{"protocolVersion", "2025-11-25"}, {"capabilities", QJsonObject()}}}});
                return;
            }
            if (request.path == "/meta/custom") {
                HttpFixtureServer::respondJson(
                    *exchange, 200,
                    {{"resource", base + "/mcp"},
                     {"authorization_servers", QJsonArray{authorizationServer.isEmpty() ? base + "/" : authorizationServer}}});
                return;
            }
            if (request.path == "/.well-known/oauth-authorization-server") {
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
                HttpFixtureServer::respondJson(*exchange, 201, {{"client_id", "client-1"}, {"client_secret", "secret-1"}});
                return;
            }
            if (request.path == "/token" && !tokenAnswers.isEmpty()) {
                QJsonObject answer = tokenAnswers.takeFirst();
                const int status = answer.take("_status").toInt(200);
                HttpFixtureServer::respondJson(*exchange, status, answer);
                return;
            }
            exchange->respond(404);
        };
    }

    QList<QByteArray> paths() const
    {
        QList<QByteArray> list;
        for (const HttpFixtureServer::Request& request : server.requests())
            list << request.method + ' ' + request.path;
        return list;
    }
};

QString connectFailure(const QUrl& url, std::shared_ptr<OAuthClientProvider> provider)
{
    llm::mcp::HttpTransportOptions options;
    options.authProvider = std::move(provider);
    llm::mcp::ClientOptions client;
    client.clientInfo = {"kelm-mcp-client", "1.0.0"};
    try {
        auto connected = await(llm::mcp::Client::connect(
            std::make_shared<llm::mcp::StreamableHttpTransport>(url.toString(), options), client));
        await(connected->close());
    } catch (const ClientError& error) {
        return error.description();
    }
    return {};
}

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
    EXPECT_EQ(provider->redirected->issuer, base + "/");
    EXPECT_EQ(query.queryItemValue("code_challenge"), pkceChallenge(*provider->verifier));
    EXPECT_EQ(query.queryItemValue("resource", QUrl::FullyDecoded), base + "/mcp");

    // The code from the callback: exchanged with the verifier and the secret.
    fixture.tokenAnswers << QJsonObject{{"access_token", "access-1"}, {"token_type", "Bearer"}, {"refresh_token", "refresh-1"},
                                        {"expires_in", 3600}};
    AuthOptions options;
    options.serverUrl = fixture.server.url("/mcp");
    options.authorizationCode = "code-1";
    // As Authorize does: the server's challenge names its metadata.
    const std::optional<BearerChallenge> challenge = await(probeForChallenge(options.serverUrl, {}));
    ASSERT_TRUE(challenge.has_value());
    options.resourceMetadataUrl = challenge->resourceMetadataUrl;
    EXPECT_EQ(await(auth(provider, options)), AuthResult::authorized);
    const QMap<QString, QString> exchange = form(fixture.server.requests().last().body);
    EXPECT_EQ(exchange.value("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.value("code"), "code-1");
    EXPECT_EQ(exchange.value("code_verifier"), *provider->verifier);
    EXPECT_EQ(exchange.value("redirect_uri"), "kelm://oauth/callback");
    EXPECT_EQ(exchange.value("client_id"), "client-1");
    EXPECT_EQ(exchange.value("client_secret"), "secret-1");
    EXPECT_EQ(exchange.value("resource"), base + "/mcp");
    EXPECT_EQ(provider->stored->accessToken, "access-1");

    // With the token the server answers.
    EXPECT_EQ(connectFailure(fixture.server.url("/mcp"), provider), "");
    EXPECT_EQ(fixture.server.requests("POST").last().header("Authorization"), "Bearer access-1");
}

TEST(OAuthFlow, MetadataThatFailsACheckStopsTheFlowBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        std::function<void(ProtectedServer&)> setUp;
        const char* failure;
    };
    const Case cases[] = {
        {"issuer", [](ProtectedServer& f) { f.issuer = "https://elsewhere.example/"; },
         "Issuer check failed: the authorization server metadata names the issuer https://elsewhere.example/, not "},
        {"plain http", [](ProtectedServer& f) { f.authorizationServer = "http://auth.example/"; },
         "Refused the authorization server http://auth.example/: it is neither HTTPS nor on this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedServer fixture;
        c.setUp(fixture);
        ASSERT_TRUE(fixture.server.listen());
        auto provider = std::make_shared<MemoryProvider>();
        const QString failure = connectFailure(fixture.server.url("/mcp"), provider);
        EXPECT_TRUE(failure.startsWith(QString::fromUtf8(c.failure))) << failure.toStdString();
        EXPECT_FALSE(fixture.paths().contains("POST /register"));
        EXPECT_FALSE(provider->redirected.has_value());
    }
}

TEST(OAuthFlow, OnlyTheServersWordInvalidatesStoredCredentials)
{
    ProtectedServer fixture;
    ASSERT_TRUE(fixture.server.listen());
    auto provider = std::make_shared<MemoryProvider>();
    provider->client = ClientInformation{"client-1", QString("secret-1"), std::nullopt, std::nullopt};
    TokenSet old;
    old.accessToken = "old";
    old.tokenType = "Bearer";
    old.refreshToken = "refresh-old";
    AuthOptions options;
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
    EXPECT_EQ(await(auth(provider, options)), AuthResult::authorized);
    EXPECT_EQ(provider->stored->accessToken, "new");
    EXPECT_EQ(provider->stored->refreshToken, std::optional<QString>("refresh-old"));
    EXPECT_EQ(form(fixture.server.requests().last().body).value("refresh_token"), "refresh-old");

    // invalid_grant: the tokens go and a sign-in starts.
    fixture.tokenAnswers << QJsonObject{{"_status", 400}, {"error", "invalid_grant"}};
    EXPECT_EQ(await(auth(provider, options)), AuthResult::redirect);
    EXPECT_EQ(provider->invalidated, QList<InvalidationScope>{InvalidationScope::tokens});
    EXPECT_FALSE(provider->stored.has_value());
    EXPECT_TRUE(provider->client.has_value());

    // invalid_client: everything goes, the client registers again.
    provider->stored = old;
    provider->invalidated.clear();
    provider->redirected.reset();
    fixture.tokenAnswers << QJsonObject{{"_status", 401}, {"error", "invalid_client"}};
    EXPECT_EQ(await(auth(provider, options)), AuthResult::redirect);
    EXPECT_EQ(provider->invalidated, QList<InvalidationScope>{InvalidationScope::all});
    EXPECT_EQ(fixture.paths().last(), "POST /register");
    ASSERT_TRUE(provider->redirected.has_value());
}

} // namespace
