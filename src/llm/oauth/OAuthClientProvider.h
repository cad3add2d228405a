#pragma once
// What the OAuth flow and the HTTP transports need of the application: where
// the sign-in comes back to, what to register, where client information and
// tokens are kept, how the user is sent to sign in, and the PKCE verifier of
// the flow under way. Every member runs on the main thread; the asynchronous
// ones may throw OAuthError (or anything derived from it).
#include "llm/oauth/OAuthError.h"
#include "llm/oauth/OAuthTypes.h"

#include <QJsonObject>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <optional>

namespace llm::oauth {

class OAuthClientProvider
{
public:
    virtual ~OAuthClientProvider() = default;

    // The redirect URI registered and sent with the authorization request.
    virtual QUrl redirectUrl() const = 0;
    // The RFC 7591 registration request sent when the client registers
    // itself; its "scope", when present, is also asked for at sign-in.
    virtual QJsonObject clientMetadata() const = 0;

    // The client to use: none means "register one".
    virtual QCoro::Task<std::optional<ClientInformation>> clientInformation() = 0;
    // Keeps what dynamic registration returned.
    virtual QCoro::Task<void> saveClientInformation(ClientInformation information) = 0;

    // The tokens to send, none when there are none usable. May refresh them.
    virtual QCoro::Task<std::optional<TokenSet>> tokens() = 0;
    virtual QCoro::Task<void> saveTokens(TokenSet tokens) = 0;

    // Sends the user to sign in. Returns when the sign-in is over (or at
    // once when the application waits for the callback elsewhere); throws
    // when it can't or may not happen.
    virtual QCoro::Task<void> redirectToAuthorization(AuthorizationRequest request) = 0;
    // The code of a sign-in that redirectToAuthorization() saw through to
    // its callback, once; none when the callback arrives elsewhere. With it
    // the flow goes on to the tokens at once.
    virtual std::optional<QString> takeAuthorizationCode() { return std::nullopt; }

    virtual QCoro::Task<void> saveCodeVerifier(QString verifier) = 0;
    virtual QCoro::Task<QString> codeVerifier() = 0;

    // The server said stored credentials are no longer valid.
    virtual QCoro::Task<void> invalidateCredentials(InvalidationScope scope)
    {
        Q_UNUSED(scope);
        co_return;
    }
};

} // namespace llm::oauth
