#pragma once
// The OAuth 2.0 authorization-code flow with PKCE as an MCP client runs it:
// discovery (Discovery.h), dynamic client registration, the authorization
// request, the code exchange and the refresh. auth() strings them together
// around an OAuthClientProvider, which keeps what must be kept:
//
//   // first run: sends the user to sign in (or refreshes and is done)
//   AuthResult r = co_await auth(provider, {.serverUrl = url});
//   // ...the provider received the code from the callback...
//   r = co_await auth(provider, {.serverUrl = url, .authorizationCode = code});
//
// Nothing here logs or throws a token, a code, a verifier, a client secret or
// a URL's query.
#include "llm/oauth/Discovery.h"
#include "llm/oauth/OAuthClientProvider.h"
#include "llm/oauth/OAuthTypes.h"

#include <QUrl>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace llm::oauth {

// RFC 7591 registration of `clientMetadata` at the server's registration
// endpoint. Throws OAuthError when the server has none or refuses.
QCoro::Task<ClientInformation> registerClient(AuthorizationServerMetadata metadata, QJsonObject clientMetadata,
                                              FlowOptions options);

struct AuthorizationStart
{
    AuthorizationRequest request;
    QString codeVerifier;
};
// The authorization URL with a fresh PKCE pair and state. Throws OAuthError
// (Metadata) when the server offers no "code" response or no S256 PKCE.
AuthorizationStart startAuthorization(const AuthorizationServerMetadata& metadata, const ClientInformation& client,
                                      const QUrl& redirectUrl, const std::optional<QString>& scope,
                                      const std::optional<QUrl>& resource);

QCoro::Task<TokenSet> exchangeAuthorization(AuthorizationServerMetadata metadata, ClientInformation client,
                                            QString code, QString codeVerifier, QUrl redirectUrl,
                                            std::optional<QUrl> resource, FlowOptions options);

// A refresh answer without a refresh token keeps the one that was sent.
QCoro::Task<TokenSet> refreshAuthorization(AuthorizationServerMetadata metadata, ClientInformation client,
                                           QString refreshToken, std::optional<QUrl> resource, FlowOptions options);

// The scope words of `first`, then those of `second` that are not among
// them, space-separated.
QString mergedScope(const QString& first, const QString& second);

enum class AuthResult { authorized, redirect };

struct AuthOptions
{
    QUrl serverUrl;
    std::optional<QString> authorizationCode;
    // From the server's WWW-Authenticate header: tried before the well-known addresses.
    std::optional<QUrl> resourceMetadataUrl;
    // From the server's WWW-Authenticate header: asked for, with the
    // provider's configured scope added.
    std::optional<QString> scope;
    // A sign-in for more than the tokens allow (the server answered
    // "insufficient_scope"): stored tokens are not refreshed, as a refresh
    // can't widen them.
    bool stepUp = false;
    FlowOptions flow;
};

// Discovery (discoverAuthorization), then with a code: exchanges it and
// saves the tokens. Without: refreshes stored tokens that have a refresh
// token (not for a step-up), else registers the client if needed and sends
// the user to sign in (AuthResult::redirect). A refresh the server
// refuses as invalid_grant (invalid_client) invalidates the tokens (all
// credentials) and goes on to a sign-in; a refresh that fails for any other
// reason (network, HTTP 5xx) throws and changes nothing.
QCoro::Task<AuthResult> auth(std::shared_ptr<OAuthClientProvider> provider, AuthOptions options);

// What a callback to the redirect URI brings (form-decoded query; the first
// of repeated names).
struct AuthorizationCallback
{
    std::optional<QString> code;
    std::optional<QString> state;
    std::optional<QString> issuer; // "iss" (RFC 9207)
    std::optional<QString> error;
    std::optional<QString> errorDescription;
};
AuthorizationCallback readAuthorizationCallback(const QUrl& callback);
// Same scheme, host and path as the redirect URI.
bool isRedirectTo(const QUrl& candidate, const QUrl& redirectUrl);
// The code of a callback that answers `expected`, or none when it brings
// none. Throws OAuthError (Callback) when its state differs, its "iss" names
// another issuer, or the server reports an error.
std::optional<QString> checkAuthorizationCallback(const QUrl& callback, const AuthorizationRequest& expected);

// A user agent without a user: follows the authorization URL's redirects
// (keeping cookies) until one points at the redirect URI, and returns that
// address. Throws OAuthError when a page stops without sending it on.
QCoro::Task<QUrl> followAuthorizationRedirects(QUrl authorizationUrl, QUrl redirectUrl, FlowOptions options);

} // namespace llm::oauth
