#pragma once
// Finding the authorization server of an MCP server: the protected
// resource's metadata (RFC 9728) and the authorization server's metadata
// (RFC 8414, OpenID Connect discovery). Everything found is checked before
// anything is sent to it:
//   - every metadata address and every endpoint is https, or http to this
//     computer (localhost, 127.0.0.0/8, ::1);
//   - the resource's "resource" is the server's URL, or the identifier its
//     metadata was looked up for (the origin, at the root well-known address);
//   - the authorization server's "issuer" is the URL it was looked up for.
// A failed check is an OAuthError (Metadata) that says which check failed.
#include "llm/oauth/OAuthError.h"
#include "llm/oauth/OAuthTypes.h"

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace llm::oauth {

struct FlowOptions
{
    // Sent as "MCP-Protocol-Version" with discovery requests when set.
    QString protocolVersion;
    // Null: each call makes its own.
    std::shared_ptr<QNetworkAccessManager> network;
    // The limit of each HTTP exchange.
    std::chrono::milliseconds timeLimit{30000};
};

// The Bearer challenge of a WWW-Authenticate header.
struct BearerChallenge
{
    std::optional<QUrl> resourceMetadataUrl; // "resource_metadata"
    std::optional<QString> scope;
    QString error;                           // e.g. "invalid_token", "insufficient_scope"
};
// None when the header holds no Bearer challenge.
std::optional<BearerChallenge> parseWwwAuthenticate(const QByteArray& header);

// Identifiers compared as equal: lower-case scheme and host, no default
// port, no fragment, "/" for an empty path.
QString canonicalIdentifier(const QUrl& url);
// scheme://host[:port]/
QUrl originOf(const QUrl& url);

struct MetadataLocation
{
    QUrl url;
    QUrl identifier; // what the answer's "resource" must be
};
// The path-aware well-known address, then the root one.
QList<MetadataLocation> protectedResourceMetadataLocations(const QUrl& serverUrl);
// RFC 8414 then OpenID Connect, path-aware forms first for an issuer with a path.
QList<QUrl> authorizationServerMetadataUrls(const QUrl& issuer);

// The hint (from a WWW-Authenticate header) first, then the well-known
// addresses. None when nothing is published there; throws OAuthError
// (Metadata) when a check fails, (Network, ServerError) when the server
// can't answer.
QCoro::Task<std::optional<ProtectedResourceMetadata>>
discoverProtectedResourceMetadata(QUrl serverUrl, std::optional<QUrl> hint, FlowOptions options);

// None when nothing is published; throws like the function above.
QCoro::Task<std::optional<AuthorizationServerMetadata>>
discoverAuthorizationServerMetadata(QUrl authorizationServerUrl, FlowOptions options);

// The first authorization server the resource names, else the server's
// origin. Throws OAuthError (Metadata) for one that is not https.
QUrl selectAuthorizationServer(const QUrl& serverUrl, const std::optional<ProtectedResourceMetadata>& resource);

// The "resource" parameter (RFC 8707) to send: the resource's identifier
// when it published metadata, else none.
std::optional<QUrl> selectResourceUrl(const QUrl& serverUrl, const std::optional<ProtectedResourceMetadata>& resource);

// The endpoints of a server that publishes no metadata at all, as MCP's
// authorization rules of 2025-03-26 have them: /authorize, /token and
// /register at the server's origin. PKCE with S256 as always.
AuthorizationServerMetadata defaultAuthorizationServerMetadata(const QUrl& serverUrl);

// Where a sign-in for an MCP server goes.
struct AuthorizationTarget
{
    std::optional<ProtectedResourceMetadata> resource;
    QUrl authorizationServer;
    std::optional<QUrl> resourceUrl; // the "resource" parameter to send
    AuthorizationServerMetadata metadata;
    // Nothing published anywhere: the server's origin with its default endpoints.
    bool defaultEndpoints = false;
    // The resource's metadata could not be fetched (no answer, a server
    // error); discovery went on without it.
    std::optional<OAuthError> resourceFailure;
};
// The resource's metadata (the hint first, then the path-aware and the root
// well-known address), the authorization server it names (else the
// server's origin), that server's metadata in the RFC 8414 and OpenID
// Connect forms; for the server's own origin without any metadata, the
// default endpoints. Throws OAuthError (Metadata) when a check fails or an
// authorization server elsewhere publishes nothing, (Network, ServerError)
// when an authorization server can't answer.
QCoro::Task<AuthorizationTarget> discoverAuthorization(QUrl serverUrl, std::optional<QUrl> resourceMetadataUrl,
                                                       FlowOptions options);

} // namespace llm::oauth
