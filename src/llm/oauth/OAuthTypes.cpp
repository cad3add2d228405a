/*
 * Turns OAuth JSON answers into typed values, turns tokens and client information back into JSON,
 * and builds the error the flow throws. The readers share small helpers that treat a missing
 * member and one of the wrong type alike. A reader gives none when a required member fails, so a
 * value that comes back has its required members, while unusable optional ones are left unset.
 * Nothing here throws over bad input: the caller decides what none means. The two metadata readers
 * also keep the whole object in raw, for members without a field of their own.
 */
#include "llm/oauth/OAuthError.h"
#include "llm/oauth/OAuthTypes.h"

#include <QJsonArray>

namespace llm::oauth {

// what() carries the description as UTF-8, for handlers that know only std::exception.
OAuthError::OAuthError(Kind kind, const QString& description, QString errorCode, int httpStatus)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_description(description)
    , m_errorCode(std::move(errorCode))
    , m_httpStatus(httpStatus)
{
}

namespace {

// An empty text counts as present, so readers that need a non-empty one test isEmpty() themselves.
std::optional<QString> optionalText(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// 0 is a value, not none: an expiry of 0 stays set and toJson() writes it back.
std::optional<double> optionalNumber(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

QStringList textList(const QJsonObject& object, QLatin1String key)
{
    QStringList list;
    // toArray() gives an empty array for a missing member or one that is not an array. Other
    // elements than texts are skipped: ["a", 3, "b"] gives a and b.
    for (const QJsonValue& value : object.value(key).toArray()) {
        if (value.isString())
            list << value.toString();
    }
    return list;
}

std::optional<QUrl> urlMember(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    const QUrl url(value.toString(), QUrl::StrictMode);
    // Relative addresses are refused, as there is no base to resolve them against: "/token" gives
    // none. Which schemes are acceptable is not decided here.
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

} // namespace

QJsonObject TokenSet::toJson() const
{
    QJsonObject object{{QStringLiteral("access_token"), accessToken}, {QStringLiteral("token_type"), tokenType}};
    // Unset members are left out rather than written as null or empty, so fromJson() finds them
    // unset again. A lifetime that arrived as a text leaves as a number.
    if (expiresIn)
        object.insert(QStringLiteral("expires_in"), *expiresIn);
    if (refreshToken)
        object.insert(QStringLiteral("refresh_token"), *refreshToken);
    if (scope)
        object.insert(QStringLiteral("scope"), *scope);
    if (idToken)
        object.insert(QStringLiteral("id_token"), *idToken);
    return object;
}

std::optional<TokenSet> TokenSet::fromJson(const QJsonObject& object)
{
    const std::optional<QString> access = optionalText(object, QLatin1String("access_token"));
    const std::optional<QString> type = optionalText(object, QLatin1String("token_type"));
    // An empty token type passes, an empty access token does not.
    if (!access || access->isEmpty() || !type)
        return std::nullopt;
    TokenSet tokens;
    tokens.accessToken = *access;
    tokens.tokenType = *type;
    tokens.expiresIn = optionalNumber(object, QLatin1String("expires_in"));
    // Some servers send the lifetime as a text.
    if (!tokens.expiresIn) {
        // For anything but a text toString() is empty and the conversion fails, leaving the
        // lifetime unset. "3600" becomes 3600.
        bool ok = false;
        const double seconds = object.value(QLatin1String("expires_in")).toString().toDouble(&ok);
        if (ok)
            tokens.expiresIn = seconds;
    }
    tokens.refreshToken = optionalText(object, QLatin1String("refresh_token"));
    tokens.scope = optionalText(object, QLatin1String("scope"));
    tokens.idToken = optionalText(object, QLatin1String("id_token"));
    return tokens;
}

QJsonObject ClientInformation::toJson() const
{
    QJsonObject object{{QStringLiteral("client_id"), clientId}};
    if (clientSecret)
        object.insert(QStringLiteral("client_secret"), *clientSecret);
    if (clientIdIssuedAt)
        object.insert(QStringLiteral("client_id_issued_at"), *clientIdIssuedAt);
    if (clientSecretExpiresAt)
        object.insert(QStringLiteral("client_secret_expires_at"), *clientSecretExpiresAt);
    return object;
}

std::optional<ClientInformation> ClientInformation::fromJson(const QJsonObject& object)
{
    const std::optional<QString> id = optionalText(object, QLatin1String("client_id"));
    if (!id || id->isEmpty())
        return std::nullopt;
    ClientInformation info;
    info.clientId = *id;
    info.clientSecret = optionalText(object, QLatin1String("client_secret"));
    info.clientIdIssuedAt = optionalNumber(object, QLatin1String("client_id_issued_at"));
    info.clientSecretExpiresAt = optionalNumber(object, QLatin1String("client_secret_expires_at"));
    return info;
}

std::optional<ProtectedResourceMetadata> ProtectedResourceMetadata::fromJson(const QJsonObject& object)
{
    const std::optional<QString> resource = optionalText(object, QLatin1String("resource"));
    if (!resource || resource->isEmpty())
        return std::nullopt;
    ProtectedResourceMetadata metadata;
    // Kept as the text that was sent, not as a QUrl, so no parsing alters the identifier before it
    // is compared.
    metadata.resource = *resource;
    metadata.authorizationServers = textList(object, QLatin1String("authorization_servers"));
    metadata.scopesSupported = textList(object, QLatin1String("scopes_supported"));
    metadata.raw = object;
    return metadata;
}

std::optional<AuthorizationServerMetadata> AuthorizationServerMetadata::fromJson(const QJsonObject& object)
{
    const std::optional<QString> issuer = optionalText(object, QLatin1String("issuer"));
    const std::optional<QUrl> authorization = urlMember(object, QLatin1String("authorization_endpoint"));
    const std::optional<QUrl> token = urlMember(object, QLatin1String("token_endpoint"));
    if (!issuer || issuer->isEmpty() || !authorization || !token)
        return std::nullopt;
    AuthorizationServerMetadata metadata;
    metadata.issuer = *issuer;
    metadata.authorizationEndpoint = *authorization;
    metadata.tokenEndpoint = *token;
    // Optional: a missing or malformed address leaves it unset and does not reject the metadata.
    metadata.registrationEndpoint = urlMember(object, QLatin1String("registration_endpoint"));
    metadata.responseTypesSupported = textList(object, QLatin1String("response_types_supported"));
    metadata.codeChallengeMethodsSupported = textList(object, QLatin1String("code_challenge_methods_supported"));
    metadata.tokenEndpointAuthMethodsSupported = textList(object, QLatin1String("token_endpoint_auth_methods_supported"));
    metadata.scopesSupported = textList(object, QLatin1String("scopes_supported"));
    metadata.raw = object;
    return metadata;
}

} // namespace llm::oauth
