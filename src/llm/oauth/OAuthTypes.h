#pragma once
// The values OAuth 2.0 exchanges, with their JSON forms (RFC 6749 token
// answers, RFC 7591 client registration, RFC 8414 and RFC 9728 metadata).
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace llm::oauth {

struct TokenSet
{
    QString accessToken;
    QString tokenType;
    std::optional<double> expiresIn; // seconds
    std::optional<QString> refreshToken;
    std::optional<QString> scope;
    std::optional<QString> idToken;

    // "access_token", "token_type", and the optional members when present.
    QJsonObject toJson() const;
    // Needs "access_token" and "token_type" as texts.
    static std::optional<TokenSet> fromJson(const QJsonObject& object);

    bool operator==(const TokenSet&) const = default;
};

struct ClientInformation
{
    QString clientId;
    std::optional<QString> clientSecret;
    std::optional<double> clientIdIssuedAt;
    std::optional<double> clientSecretExpiresAt;

    QJsonObject toJson() const;
    // Needs a non-empty "client_id".
    static std::optional<ClientInformation> fromJson(const QJsonObject& object);

    bool operator==(const ClientInformation&) const = default;
};

struct ProtectedResourceMetadata
{
    QString resource;
    QStringList authorizationServers;
    QStringList scopesSupported;
    QJsonObject raw;

    static std::optional<ProtectedResourceMetadata> fromJson(const QJsonObject& object);
};

struct AuthorizationServerMetadata
{
    QString issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    std::optional<QUrl> registrationEndpoint;
    QStringList responseTypesSupported;
    QStringList codeChallengeMethodsSupported;
    QStringList tokenEndpointAuthMethodsSupported;
    QStringList scopesSupported;
    QJsonObject raw;

    // Needs "issuer", "authorization_endpoint" and "token_endpoint".
    static std::optional<AuthorizationServerMetadata> fromJson(const QJsonObject& object);
};

// What invalidateCredentials() is asked to forget.
enum class InvalidationScope { all, client, tokens, verifier };

// Where the client provider sends the user to sign in.
struct AuthorizationRequest
{
    QUrl url;                      // the authorization endpoint with every parameter
    QString state;                 // the "state" the callback must bring back
    QString issuer;                // the authorization server's issuer, for the callback's "iss"
    QString scope;                 // the scope asked for; empty when none
};

} // namespace llm::oauth
