// The OAuth client's rules that need no server: challenges, identifiers and
// metadata addresses, PKCE and state, the authorization URL, the callback
// checks and when tokens are due.
#include "Features/MCP/MCPOAuthProvider.h"
#include "llm/oauth/AuthFlow.h"
#include "llm/oauth/Discovery.h"
#include "llm/oauth/Pkce.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSet>
#include <QUrlQuery>

using namespace llm::oauth;

namespace {

QString text(const std::optional<QString>& value)
{
    return value.value_or(QStringLiteral("<none>"));
}

} // namespace

TEST(OAuthChallenge, ReadsTheBearerChallengeOfAHeader)
{
    struct Case {
        const char* header;
        const char* metadata; // "" when none
        const char* scope;    // "<none>" when none
        const char* error;
    };
    // In such a header a comma separates both the parameters and the challenges of different
    // schemes, and it may also stand inside a quoted text. The rows with "Missing, or bad" and
    // with Basic before Bearer cover both.
    const Case cases[] = {
        {R"(Bearer resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource/mcp")",
         "https://mcp.example.com/.well-known/oauth-protected-resource/mcp", "<none>", ""},
        // The SDK's order, with a comma and a quoted description.
        {R"(Bearer error="invalid_token", error_description="Missing, or bad", resource_metadata="http://127.0.0.1:9/m")",
         "http://127.0.0.1:9/m", "<none>", "invalid_token"},
        {R"(Bearer scope="files:read files:write", error="insufficient_scope")", "", "files:read files:write",
         "insufficient_scope"},
        // Another scheme first, its parameters not taken for Bearer's.
        {R"(Basic realm="x", resource_metadata="https://wrong/", Bearer resource_metadata="https://right/")",
         "https://right/", "<none>", ""},
        // Unquoted token values, case of the scheme, escapes.
        {R"(bearer error=invalid_token, scope="a\"b")", "", "a\"b", "invalid_token"},
        // A relative metadata address is no address.
        {R"(Bearer resource_metadata="/relative")", "", "<none>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::optional<BearerChallenge> challenge = parseWwwAuthenticate(QByteArray(c.header));
        ASSERT_TRUE(challenge.has_value());
        EXPECT_EQ(challenge->resourceMetadataUrl.value_or(QUrl()).toString(), QString::fromUtf8(c.metadata));
        EXPECT_EQ(text(challenge->scope), QString::fromUtf8(c.scope));
        EXPECT_EQ(challenge->error, QString::fromUtf8(c.error));
    }
    // Without a Bearer scheme there is no challenge at all. This differs from the row with the
    // relative address, where a challenge exists but has no address.
    EXPECT_FALSE(parseWwwAuthenticate("Basic realm=\"x\"").has_value());
    EXPECT_FALSE(parseWwwAuthenticate("").has_value());
}

TEST(OAuthDiscovery, IdentifiersCompareAfterNormalising)
{
    // The pairs differ in the case of the host, a default port (443 for https, 80 for http), an
    // empty path against "/", and a fragment. None of these makes another identifier.
    const QList<std::pair<const char*, const char*>> equal{
        {"https://Example.COM/mcp", "https://example.com/mcp"},
        {"https://example.com:443/mcp", "https://example.com/mcp"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://example.com/mcp#part", "https://example.com/mcp"},
    };
    for (const auto& [a, b] : equal)
        EXPECT_EQ(canonicalIdentifier(QUrl(a)), canonicalIdentifier(QUrl(b))) << a << " vs " << b;
    // Path, scheme and a port other than the default do count. If they were ignored, metadata
    // written for one resource would pass for another on the same host.
    const QList<std::pair<const char*, const char*>> different{
        {"https://example.com/mcp", "https://example.com/other"},
        {"https://example.com/mcp", "http://example.com/mcp"},
        {"https://example.com:8443/mcp", "https://example.com/mcp"},
        {"https://example.com/mcp", "https://example.com/"},
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(canonicalIdentifier(QUrl(a)), canonicalIdentifier(QUrl(b))) << a << " vs " << b;
}

TEST(OAuthDiscovery, MetadataAddressesInTheOrderTried)
{
    // The path moves behind the well-known part, and the query is dropped from the address but
    // kept in the identifier. Each location carries the identifier that belongs to it: the full
    // URL for the first, the origin for the second.
    const QList<MetadataLocation> resource = protectedResourceMetadataLocations(QUrl("https://h.example/v1/mcp?k=1"));
    ASSERT_EQ(resource.size(), 2);
    EXPECT_EQ(resource[0].url.toString(), "https://h.example/.well-known/oauth-protected-resource/v1/mcp");
    EXPECT_EQ(resource[0].identifier.toString(), "https://h.example/v1/mcp?k=1");
    EXPECT_EQ(resource[1].url.toString(), "https://h.example/.well-known/oauth-protected-resource");
    EXPECT_EQ(resource[1].identifier.toString(), "https://h.example/");
    // With no path the two addresses would be the same, so it is listed once.
    EXPECT_EQ(protectedResourceMetadataLocations(QUrl("https://h.example/")).size(), 1);

    const QList<QUrl> withPath = authorizationServerMetadataUrls(QUrl("https://auth.example/tenant1"));
    const QStringList expected{"https://auth.example/.well-known/oauth-authorization-server/tenant1",
                               "https://auth.example/.well-known/openid-configuration/tenant1",
                               "https://auth.example/tenant1/.well-known/openid-configuration"};
    // Stops here on a wrong size, since the loop below indexes three entries.
    ASSERT_EQ(withPath.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(withPath[i].toString(), expected[i]);
    // Without a path, putting the OpenID Connect part before or behind it gives the same address,
    // so two of the three remain.
    const QList<QUrl> root = authorizationServerMetadataUrls(QUrl("https://auth.example/"));
    ASSERT_EQ(root.size(), 2);
    EXPECT_EQ(root[0].toString(), "https://auth.example/.well-known/oauth-authorization-server");
    EXPECT_EQ(root[1].toString(), "https://auth.example/.well-known/openid-configuration");
}

TEST(OAuthDiscovery, AuthorizationServersMustBeHttpsOrOnThisComputer)
{
    ProtectedResourceMetadata resource;
    resource.resource = "https://mcp.example/mcp";
    // With no server listed, the origin of the MCP endpoint takes its place, without the path
    // "/mcp".
    EXPECT_EQ(selectAuthorizationServer(QUrl("https://mcp.example/mcp"), resource).toString(), "https://mcp.example/");
    resource.authorizationServers = {"https://auth.example/"};
    EXPECT_EQ(selectAuthorizationServer(QUrl("https://mcp.example/mcp"), resource).toString(), "https://auth.example/");
    for (const char* loopback : {"http://localhost:3001/", "http://127.0.0.7/", "http://[::1]:9/"}) {
        resource.authorizationServers = {loopback};
        EXPECT_NO_THROW(selectAuthorizationServer(QUrl("https://mcp.example/mcp"), resource)) << loopback;
    }
    resource.authorizationServers = {"http://auth.example/"};
    try {
        selectAuthorizationServer(QUrl("https://mcp.example/mcp"), resource);
        FAIL() << "a plain-http authorization server was accepted";
    } catch (const OAuthError& error) {
        // The kind matters to callers as well as the text: a refused address is an error of the
        // metadata, not of the server.
        EXPECT_EQ(error.kind(), OAuthError::Kind::Metadata);
        EXPECT_TRUE(error.description().contains("neither HTTPS nor on this computer")) << error.description().toStdString();
    }
}

TEST(OAuthPkce, ChallengeIsTheRfcExampleAndVerifiersAreFresh)
{
    // RFC 7636, appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Collects 50 verifiers and 50 states in one set. A single repetition, even between a verifier
    // and a state, would leave it below 100.
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const PkcePair pair = generatePkce();
        // RFC 7636 allows a verifier 43 to 128 characters.
        EXPECT_GE(pair.verifier.size(), 43);
        EXPECT_LE(pair.verifier.size(), 128);
        EXPECT_EQ(pair.challenge, pkceChallenge(pair.verifier));
        const QString state = randomState();
        // At least 128 bits: 22 base64url characters.
        EXPECT_GE(state.size(), 22);
        // These characters need no escaping in a URL, so verifier and state arrive exactly as they
        // were generated.
        for (const QChar c : pair.verifier + state)
            EXPECT_TRUE(c.isLetterOrNumber() || c == '-' || c == '_') << int(c.unicode());
        seen << pair.verifier << state;
    }
    EXPECT_EQ(seen.size(), 100);
}

TEST(OAuthFlow, AuthorizationUrlCarriesPkceStateRedirectAndResource)
{
    AuthorizationServerMetadata metadata;
    metadata.issuer = "https://auth.example/";
    // The endpoint has a query with an escaped plus. It must come out as "a+b": escaping it a
    // second time would give "a%2Bb" after decoding.
    metadata.authorizationEndpoint = QUrl("https://auth.example/authorize?tenant=a%2Bb");
    metadata.tokenEndpoint = QUrl("https://auth.example/token");
    metadata.responseTypesSupported = {"code"};
    // The server offers "plain" as well and lists it first; the URL must still say S256.
    metadata.codeChallengeMethodsSupported = {"plain", "S256"};
    ClientInformation client;
    // A space and a plus in one value: both must be escaped to survive. QUrlQuery does not read
    // "+" as a space, so a space has to be sent as %20.
    client.clientId = "client id+1";
    const AuthorizationStart start = startAuthorization(metadata, client, QUrl("kelm://oauth/callback"),
                                                        QStringLiteral("mcp:tools read"), QUrl("https://mcp.example/mcp"));
    const QUrlQuery query(start.request.url);
    auto item = [&](const char* name) { return query.queryItemValue(name, QUrl::FullyDecoded); };
    EXPECT_EQ(item("tenant"), "a+b");
    EXPECT_EQ(item("response_type"), "code");
    EXPECT_EQ(item("client_id"), "client id+1");
    EXPECT_EQ(item("code_challenge_method"), "S256");
    EXPECT_EQ(item("code_challenge"), pkceChallenge(start.codeVerifier));
    EXPECT_EQ(item("redirect_uri"), "kelm://oauth/callback");
    EXPECT_EQ(item("state"), start.request.state);
    EXPECT_EQ(item("scope"), "mcp:tools read");
    EXPECT_EQ(item("resource"), "https://mcp.example/mcp");
    EXPECT_EQ(start.request.issuer, "https://auth.example/");
    // The URL passes through the browser; the verifier in it would give away the secret that the
    // challenge merely commits to.
    EXPECT_FALSE(start.request.url.toString(QUrl::FullyEncoded).contains(start.codeVerifier));

    // Without S256 (or without any word on PKCE) there is no sign-in.
    for (const QStringList& methods : {QStringList{"plain"}, QStringList{}}) {
        // The rest of the metadata stays as it was when it was accepted above, so the missing S256
        // is the one reason for the exception.
        metadata.codeChallengeMethodsSupported = methods;
        EXPECT_THROW(startAuthorization(metadata, client, QUrl("kelm://oauth/callback"), std::nullopt, std::nullopt),
                     OAuthError);
    }
}

TEST(OAuthCallback, AcceptedOnlyForItsOwnStateAndIssuer)
{
    AuthorizationRequest expected;
    expected.state = "s-123";
    expected.issuer = "http://127.0.0.1:4000/";
    struct Case {
        const char* callback;
        const char* code; // "<none>": returns nothing; "!": refused
    };
    // The state is compared exactly: "S-123" is refused for "s-123", and so is a missing state,
    // even without a code. An empty code counts as no code, which returns nothing but is not an
    // error.
    const Case cases[] = {
        {"kelm://oauth/callback?code=abc&state=s-123", "abc"},
        // The first of two codes; the state may come first.
        {"kelm://oauth/callback?state=s-123&code=first&code=second", "first"},
        // Form encoding: "+" is a space, %-escapes are decoded.
        {"kelm://oauth/callback?code=a+b%2Fc&state=s-123", "a b/c"},
        // iss of the same issuer, written without the trailing slash.
        {"kelm://oauth/callback?code=abc&state=s-123&iss=http%3A%2F%2F127.0.0.1%3A4000", "abc"},
        {"kelm://oauth/callback?state=s-123", "<none>"},
        {"kelm://oauth/callback?state=s-123&code=", "<none>"},
        {"kelm://oauth/callback?code=abc&state=s-124", "!"},
        {"kelm://oauth/callback?code=abc&state=S-123", "!"},
        {"kelm://oauth/callback?code=abc", "!"},
        {"kelm://oauth/callback", "!"},
        {"kelm://oauth/callback?code=abc&state=s-123&iss=https%3A%2F%2Fevil.example%2F", "!"},
        {"kelm://oauth/callback?error=access_denied&state=s-123", "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        const QUrl url(QString::fromUtf8(c.callback));
        // Compared as a QByteArray, because == on two char pointers would compare addresses and
        // not the text.
        if (QByteArray(c.code) == "!") {
            EXPECT_THROW(checkAuthorizationCallback(url, expected), OAuthError);
            continue;
        }
        EXPECT_EQ(text(checkAuthorizationCallback(url, expected)), QString::fromUtf8(c.code));
    }
    try {
        // The table already covers the refusal of a wrong state; this looks at the message, which
        // must repeat neither the code nor the state received.
        checkAuthorizationCallback(QUrl("kelm://oauth/callback?code=secret-code&state=wrong"), expected);
    } catch (const OAuthError& error) {
        EXPECT_FALSE(error.description().contains("secret-code"));
        EXPECT_FALSE(error.description().contains("wrong"));
    }
    try {
        // The state is right here, so the error is an answer to this request and its code appears
        // in the message.
        checkAuthorizationCallback(QUrl("kelm://oauth/callback?error=access_denied&state=s-123"), expected);
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.description(), "The sign-in was refused (access_denied)");
    }
}

TEST(OAuthTokens, DueWhenLessThanFiveMinutesOrHalfTheLifetimeRemains)
{
    const QDateTime saved = QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate);
    struct Case {
        // A double, as the lifetime is a JSON number and may be as large as the 1e300 below.
        std::optional<double> expiresIn;
        int after; // seconds since saving
        bool due;
        bool expired;
    };
    // A token is due once the time left is at most the smaller of 300 s and half its lifetime. For
    // 600 both are 300, so it is due from second 300; for 3600 it is 300, so from 3300; for 60 it
    // is 30, so from 30. Expiry starts at the full lifetime, with equality counting as expired.
    const Case cases[] = {
        {600, 299, false, false},
        {600, 300, true, false},
        {600, 599, true, false},
        {600, 600, true, true},
        {3600, 3299, false, false},
        {3600, 3300, true, false},
        // Short-lived tokens: half their lifetime, not 300 s ahead (which
        // would refresh them on every call).
        {60, 29, false, false},
        {60, 30, true, false},
        {60, 60, true, true},
        // No lifetime: never due, never expired, however old.
        {std::nullopt, 10 * 365 * 86400, false, false},
        // A lifetime past what a date holds is a long one, not one long gone.
        {1e300, 10 * 365 * 86400, false, false},
        {1e18, 10 * 365 * 86400, false, false},
    };
    for (const Case& c : cases) {
        // The -1 appears in the trace alone, for "no lifetime"; the functions below get the
        // optional itself.
        SCOPED_TRACE(testing::Message() << "expires_in=" << c.expiresIn.value_or(-1) << " after=" << c.after);
        const QDateTime now = saved.addSecs(c.after);
        EXPECT_EQ(MCPOAuthProvider::shouldRefreshTokens(saved, c.expiresIn, now), c.due);
        EXPECT_EQ(MCPOAuthProvider::isTokenExpired(saved, c.expiresIn, now), c.expired);
    }
    // Without the time of saving there is nothing to count from, so the token is not due although
    // a lifetime is known.
    EXPECT_FALSE(MCPOAuthProvider::shouldRefreshTokens(std::nullopt, 600, saved.addSecs(9999)));
}

TEST(OAuthProviderShape, ClientMetadataAndKeysAreTheStoredNames)
{
    // The last argument is an optional that holds an empty text, not an empty optional; the
    // difference from the std::nullopt further down decides whether "scope" is sent.
    MCPOAuthProvider withScope("A1B2", QUrl("https://mcp.example/mcp"), QString(), std::nullopt, QString());
    const QJsonObject metadata = withScope.clientMetadata();
    EXPECT_EQ(metadata.value("client_name").toString(), "Kelm");
    EXPECT_EQ(metadata.value("redirect_uris").toArray(), QJsonArray{"kelm://oauth/callback"});
    EXPECT_EQ(metadata.value("grant_types").toArray(), (QJsonArray{"authorization_code", "refresh_token"}));
    EXPECT_EQ(metadata.value("response_types").toArray(), QJsonArray{"code"});
    EXPECT_EQ(metadata.value("token_endpoint_auth_method").toString(), "client_secret_post");
    // An empty scope text is still sent; an absent one is not.
    ASSERT_TRUE(metadata.contains("scope"));
    EXPECT_EQ(metadata.value("scope").toString(), "");
    MCPOAuthProvider withoutScope("A1B2", QUrl("https://mcp.example/mcp"), QString(), std::nullopt, std::nullopt);
    EXPECT_FALSE(withoutScope.clientMetadata().contains("scope"));
    EXPECT_EQ(withoutScope.redirectUrl().toString(), "kelm://oauth/callback");
    // The keys are a fixed prefix and the id. Credentials are stored under these names, so a
    // changed prefix would no longer find what was saved before.
    EXPECT_EQ(MCPOAuthProvider::tokensKey("A1B2"), "mcp-oauth-tokens-A1B2");
    EXPECT_EQ(MCPOAuthProvider::clientInfoKey("A1B2"), "mcp-oauth-client-A1B2");
    EXPECT_EQ(MCPOAuthProvider::clientSecretKey("A1B2"), "mcp-oauth-secret-A1B2");
}

TEST(OAuthTokens, TokenSetJsonUsesTheOAuthNames)
{
    TokenSet tokens;
    tokens.accessToken = "at";
    tokens.tokenType = "Bearer";
    tokens.expiresIn = 3600;
    tokens.refreshToken = "rt";
    const QJsonObject json = tokens.toJson();
    EXPECT_EQ(json.value("access_token").toString(), "at");
    EXPECT_EQ(json.value("expires_in").toDouble(), 3600);
    // Members without a value are left out of the JSON rather than written as null.
    EXPECT_FALSE(json.contains("scope"));
    EXPECT_FALSE(json.contains("id_token"));
    // Reading back what was written must give an equal set, so nothing set above may get lost on
    // the way.
    EXPECT_EQ(TokenSet::fromJson(json), tokens);
    // A set without an access token is refused as a whole, not returned with an empty one.
    EXPECT_FALSE(TokenSet::fromJson(QJsonObject{{"token_type", "Bearer"}}).has_value());
    // A lifetime sent as a text still counts.
    EXPECT_EQ(TokenSet::fromJson(QJsonObject{{"access_token", "a"}, {"token_type", "b"}, {"expires_in", "60"}})->expiresIn,
              60);
}
