/*
 * Finds where an OAuth client must send its users and token requests, starting from nothing but a
 * server URL and perhaps a metadata address taken from a WWW-Authenticate header.
 * `discoverAuthorization` drives the sequence: protected resource metadata first, then the
 * authorization server it names (or the server's own origin), then that server's metadata or
 * default endpoints. Both lookups walk an ordered list of candidate addresses through
 * `fetchMetadata`, where a plain "not here" moves on to the next address and a broken or
 * mismatching document throws. Identifiers are compared through `canonicalIdentifier`, and
 * addresses must pass `isSecureOrLoopback` before they are fetched or handed on. Nothing is kept
 * between calls; the network manager travels in the by-value `FlowOptions`.
 */
#include "llm/oauth/Discovery.h"

#include "llm/detail/Http.h"
#include "llm/detail/Log.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

namespace llm::oauth {

using detail::redactedUrl;

namespace {

// Besides the characters of an HTTP token this accepts '/', so that a token68 credential such as
// "ab/c==" is read in one piece up to its padding.
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~/").contains(c);
}

// The kind is `Metadata` on purpose: `discoverAuthorization` rethrows that kind, so an insecure
// address ends the discovery instead of being taken for an unreachable server.
OAuthError insecure(const QString& what, const QUrl& url)
{
    return OAuthError(OAuthError::Kind::Metadata,
                      QStringLiteral("Refused %1 %2: it is neither HTTPS nor on this computer").arg(what, redactedUrl(url)));
}

QNetworkRequest metadataRequest(const QUrl& url, const FlowOptions& options)
{
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    if (!options.protocolVersion.isEmpty())
        request.setRawHeader("MCP-Protocol-Version", options.protocolVersion.toUtf8());
    // Metadata may move within its own origin, never elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

// One metadata document: the JSON object, none for "not here" (4xx), or a
// failure for a server that can't answer.
QCoro::Task<std::optional<QJsonObject>> fetchMetadata(QUrl url, FlowOptions options, QString what)
{
    detail::HttpCall call;
    call.request = metadataRequest(url, options);
    call.timeLimit = options.timeLimit;
    QCoro::Task<detail::HttpResponse> exchange = detail::httpCall(options.network, call);
    const detail::HttpResponse response = co_await exchange;
    // Status 0 stands for an exchange that brought no HTTP answer. It has its own kind because
    // `discoverAuthorization` tolerates it during the resource lookup.
    if (response.status == 0)
        throw OAuthError(OAuthError::Kind::Network,
                         QStringLiteral("Could not fetch %1 from %2: %3").arg(what, redactedUrl(url), response.failureText()));
    if (response.status >= 500)
        throw OAuthError(OAuthError::Kind::ServerError,
                         QStringLiteral("Could not fetch %1 from %2: HTTP %3").arg(what, redactedUrl(url)).arg(response.status),
                         {}, response.status);
    // Any other unsuccessful status below 500 means "not here", which lets the callers' loops try
    // their next address.
    if (!response.isSuccess())
        co_return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    // An oversized body is refused even when the part received parses, and so is valid JSON that
    // is an array or a scalar. Throwing, rather than returning none, keeps the callers from
    // passing over a broken document to a later address.
    if (response.bodyTooLarge || error.error != QJsonParseError::NoError || !document.isObject())
        throw OAuthError(OAuthError::Kind::Metadata,
                         QStringLiteral("The %1 at %2 is not a JSON object").arg(what, redactedUrl(url)));
    co_return document.object();
}

} // namespace

// Walks the header once with the cursor `i`, which the lambdas share. In `Basic realm="x", Bearer
// scope="a b"`, "Basic" starts a foreign challenge, `realm` is read and dropped, "Bearer" opens
// the result and `scope` is stored as "a b". Returns none when no Bearer scheme appears; a bare
// "Bearer" gives a challenge without values.
std::optional<BearerChallenge> parseWwwAuthenticate(const QByteArray& header)
{
    std::optional<BearerChallenge> bearer;
    bool inBearer = false;
    qsizetype i = 0;
    const qsizetype n = header.size();
    auto skipSeparators = [&] {
        while (i < n && (header[i] == ' ' || header[i] == '\t' || header[i] == ','))
            ++i;
    };
    auto skipSpaces = [&] {
        while (i < n && (header[i] == ' ' || header[i] == '\t'))
            ++i;
    };
    while (true) {
        skipSeparators();
        if (i >= n)
            break;
        const qsizetype start = i;
        while (i < n && isTokenChar(header[i]))
            ++i;
        if (i == start) {
            // Without this step the cursor would stay on the same byte and the loop would never
            // end.
            ++i; // not a token: step over it
            continue;
        }
        const QByteArray token = header.mid(start, i - start);
        skipSpaces();
        // Only what follows tells the two uses of a token apart: with '=' it is a parameter name,
        // without it a scheme.
        if (i < n && header[i] == '=') {
            ++i;
            // token68 ("abc==") after a scheme: nothing we read.
            if (i < n && header[i] == '=') {
                while (i < n && header[i] == '=')
                    ++i;
                continue;
            }
            skipSpaces();
            QByteArray value;
            if (i < n && header[i] == '"') {
                ++i;
                while (i < n && header[i] != '"') {
                    // A backslash makes the next byte literal, so \" does not end the string. A
                    // backslash that is the header's last byte is kept as it is.
                    if (header[i] == '\\' && i + 1 < n)
                        ++i;
                    value += header[i];
                    ++i;
                }
                // For a string that is never closed this leaves `i` at n + 1, which is why the
                // loop ends on `i >= n` and not on equality.
                ++i; // closing quote
            } else {
                const qsizetype valueStart = i;
                while (i < n && header[i] != ',' && header[i] != ' ' && header[i] != '\t')
                    ++i;
                value = header.mid(valueStart, i - valueStart);
            }
            // Parameters of other schemes are still parsed in full, so that a comma or a word
            // inside their quoted values can't be mistaken for a new challenge. Past this point
            // `bearer` holds a value, as `inBearer` is set only together with it.
            if (!inBearer)
                continue;
            const QByteArray name = token.toLower();
            if (name == "resource_metadata") {
                const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
                // A relative or malformed address is ignored rather than reported; without a hint,
                // discovery starts at the well-known addresses.
                if (url.isValid() && !url.isRelative())
                    bearer->resourceMetadataUrl = url;
            } else if (name == "scope") {
                bearer->scope = QString::fromUtf8(value);
            } else if (name == "error") {
                bearer->error = QString::fromUtf8(value);
            }
            continue;
        }
        // A new challenge begins with its scheme.
        inBearer = token.compare("Bearer", Qt::CaseInsensitive) == 0 && !bearer;
        // `inBearer` requires that `bearer` is still empty, so the first Bearer challenge wins and
        // a later one is skipped along with its parameters.
        if (inBearer)
            bearer = BearerChallenge{};
    }
    return bearer;
}

// The form in which two identifiers are compared. Upper-case letters in scheme or host, a
// spelled-out default port, dot segments, a fragment and an empty path make no difference: https
// on port 443 with no path equals the same host with no port and the path "/". The query counts,
// and so does a trailing slash on a longer path: "/mcp" and "/mcp/" differ.
QString canonicalIdentifier(const QUrl& url)
{
    QUrl u = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    u.setScheme(u.scheme().toLower());
    u.setHost(u.host().toLower());
    if ((u.scheme() == QLatin1String("https") && u.port() == 443) || (u.scheme() == QLatin1String("http") && u.port() == 80))
        u.setPort(-1);
    if (u.path().isEmpty())
        u.setPath(QStringLiteral("/"));
    return u.toString(QUrl::FullyEncoded);
}

// Drops user info, path, query and fragment. A URL without a port reports -1, and setting -1
// leaves the port unset, so a default port is not written out.
QUrl originOf(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    origin.setPath(QStringLiteral("/"));
    return origin;
}

// Pairs each address with the identifier its document is expected to name. For a server at "/mcp"
// the list is "/.well-known/oauth-protected-resource/mcp" for the full URL, then the same address
// without "/mcp" for the origin. The more specific one comes first because the lookup stops at the
// first document it finds.
QList<MetadataLocation> protectedResourceMetadataLocations(const QUrl& serverUrl)
{
    const QUrl identifier = serverUrl.adjusted(QUrl::RemoveFragment);
    QString path = identifier.path();
    // "/" becomes empty, so a server at the root gets just the root address and not the same one
    // twice. For "/mcp/" the slash goes from the lookup path, while `identifier` keeps it.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QList<MetadataLocation> locations;
    QUrl url = originOf(serverUrl);
    if (!path.isEmpty()) {
        url.setPath(QStringLiteral("/.well-known/oauth-protected-resource") + path);
        locations.append({url, identifier});
    }
    url.setPath(QStringLiteral("/.well-known/oauth-protected-resource"));
    locations.append({url, originOf(serverUrl)});
    return locations;
}

// The order is the order of preference. An issuer with the path "/tenant" gives three addresses:
// the OAuth and the OpenID names with "/tenant" appended, then
// "/tenant/.well-known/openid-configuration", where the path comes first. An issuer at the root
// needs only two, as both OpenID forms coincide there.
QList<QUrl> authorizationServerMetadataUrls(const QUrl& issuer)
{
    QString path = issuer.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QList<QUrl> urls;
    QUrl url = originOf(issuer);
    if (path.isEmpty()) {
        url.setPath(QStringLiteral("/.well-known/oauth-authorization-server"));
        urls << url;
        url.setPath(QStringLiteral("/.well-known/openid-configuration"));
        urls << url;
        return urls;
    }
    url.setPath(QStringLiteral("/.well-known/oauth-authorization-server") + path);
    urls << url;
    url.setPath(QStringLiteral("/.well-known/openid-configuration") + path);
    urls << url;
    url.setPath(path + QStringLiteral("/.well-known/openid-configuration"));
    urls << url;
    return urls;
}

// Returns the first document found, or none when each address answers "not here". A network
// failure, an HTTP 5xx or a document that fails a check throws at once, and the remaining
// addresses are not tried.
QCoro::Task<std::optional<ProtectedResourceMetadata>>
discoverProtectedResourceMetadata(QUrl serverUrl, std::optional<QUrl> hint, FlowOptions options)
{
    if (!options.network)
        options.network = detail::makeNetworkAccessManager();
    QList<MetadataLocation> locations;
    // The hinted address goes first but replaces nothing: the well-known ones follow if it has no
    // document. Its document has to pass the same checks, against the full server URL.
    if (hint)
        locations.append({*hint, serverUrl.adjusted(QUrl::RemoveFragment)});
    locations += protectedResourceMetadataLocations(serverUrl);
    for (const MetadataLocation& location : std::as_const(locations)) {
        if (!detail::isSecureOrLoopback(location.url))
            throw insecure(QStringLiteral("the protected resource metadata at"), location.url);
        QCoro::Task<std::optional<QJsonObject>> fetching =
            fetchMetadata(location.url, options, QStringLiteral("protected resource metadata"));
        const std::optional<QJsonObject> object = co_await fetching;
        if (!object)
            continue;
        std::optional<ProtectedResourceMetadata> metadata = ProtectedResourceMetadata::fromJson(*object);
        if (!metadata)
            throw OAuthError(OAuthError::Kind::Metadata,
                             QStringLiteral("The protected resource metadata at %1 names no resource")
                                 .arg(redactedUrl(location.url)));
        // The metadata must be about this server: the identifier it was
        // looked up for, or the very URL the tokens will go to (root
        // metadata commonly names the MCP endpoint rather than the origin).
        const QUrl resource(metadata->resource, QUrl::StrictMode);
        // For a server at "/mcp", the root document may name the origin or "/mcp", but the
        // document found under the "/mcp" address may not name the bare origin. An unparsable
        // resource becomes an empty string, which is refused before the comparison.
        const QString named = resource.isValid() ? canonicalIdentifier(resource) : QString();
        if (named.isEmpty()
            || (named != canonicalIdentifier(location.identifier) && named != canonicalIdentifier(serverUrl)))
            throw OAuthError(OAuthError::Kind::Metadata,
                             QStringLiteral("Resource check failed: the protected resource metadata names %1, "
                                            "not the server's URL %2")
                                 .arg(redactedUrl(resource), redactedUrl(serverUrl.adjusted(QUrl::RemoveFragment))));
        // One unacceptable entry refuses the whole document, even though
        // `selectAuthorizationServer` takes only the first.
        for (const QString& server : std::as_const(metadata->authorizationServers)) {
            const QUrl url(server, QUrl::StrictMode);
            if (!url.isValid() || url.isRelative() || !detail::isSecureOrLoopback(url))
                throw insecure(QStringLiteral("the authorization server"), url);
        }
        qCDebug(detail::lcLlm).noquote() << "oauth protected resource metadata found at" << redactedUrl(location.url);
        co_return metadata;
    }
    co_return std::nullopt;
}

// Stops at the first document found, like the resource lookup, and returns none only when each
// address answers "not here". What it returns has a matching issuer and endpoints that passed the
// transport check.
QCoro::Task<std::optional<AuthorizationServerMetadata>>
discoverAuthorizationServerMetadata(QUrl authorizationServerUrl, FlowOptions options)
{
    if (!options.network)
        options.network = detail::makeNetworkAccessManager();
    if (!detail::isSecureOrLoopback(authorizationServerUrl))
        throw insecure(QStringLiteral("the authorization server"), authorizationServerUrl);
    for (const QUrl& url : authorizationServerMetadataUrls(authorizationServerUrl)) {
        QCoro::Task<std::optional<QJsonObject>> fetching =
            fetchMetadata(url, options, QStringLiteral("authorization server metadata"));
        const std::optional<QJsonObject> object = co_await fetching;
        if (!object)
            continue;
        std::optional<AuthorizationServerMetadata> metadata = AuthorizationServerMetadata::fromJson(*object);
        if (!metadata)
            throw OAuthError(OAuthError::Kind::Metadata,
                             QStringLiteral("The authorization server metadata at %1 lacks its issuer or endpoints")
                                 .arg(redactedUrl(url)));
        const QUrl issuer(metadata->issuer, QUrl::StrictMode);
        // Ties the document to the server that was asked for; otherwise it could speak for another
        // issuer. The lookup addresses ignore a trailing slash but this comparison does not, so a
        // server given as "/tenant/" must not call itself "/tenant".
        if (!issuer.isValid() || canonicalIdentifier(issuer) != canonicalIdentifier(authorizationServerUrl))
            throw OAuthError(OAuthError::Kind::Metadata,
                             QStringLiteral("Issuer check failed: the authorization server metadata names the issuer "
                                            "%1, not %2")
                                 .arg(redactedUrl(issuer), redactedUrl(authorizationServerUrl)));
        const QList<std::pair<QString, QUrl>> endpoints{
            {QStringLiteral("the authorization endpoint"), metadata->authorizationEndpoint},
            {QStringLiteral("the token endpoint"), metadata->tokenEndpoint}};
        for (const auto& [what, endpoint] : endpoints) {
            if (!detail::isSecureOrLoopback(endpoint))
                throw insecure(what, endpoint);
        }
        // Registration is optional: a missing endpoint passes here, and one that is present meets
        // the same rule as the others.
        if (metadata->registrationEndpoint && !detail::isSecureOrLoopback(*metadata->registrationEndpoint))
            throw insecure(QStringLiteral("the registration endpoint"), *metadata->registrationEndpoint);
        qCDebug(detail::lcLlm).noquote() << "oauth authorization server metadata found at" << redactedUrl(url);
        co_return metadata;
    }
    co_return std::nullopt;
}

// An empty server list counts like missing metadata: the origin of `serverUrl` is used.
QUrl selectAuthorizationServer(const QUrl& serverUrl, const std::optional<ProtectedResourceMetadata>& resource)
{
    QUrl url = originOf(serverUrl);
    if (resource && !resource->authorizationServers.isEmpty())
        url = QUrl(resource->authorizationServers.first(), QUrl::StrictMode);
    // The origin fallback has not been through the checks on listed servers, so the result is
    // tested here whichever way it was chosen.
    if (!url.isValid() || url.isRelative() || !detail::isSecureOrLoopback(url))
        throw insecure(QStringLiteral("the authorization server"), url);
    return url;
}

// Gives the identifier as the metadata spells it, not the URL the caller used, and none when there
// is no metadata to take it from.
std::optional<QUrl> selectResourceUrl(const QUrl& serverUrl, const std::optional<ProtectedResourceMetadata>& resource)
{
    Q_UNUSED(serverUrl);
    if (!resource)
        return std::nullopt;
    return QUrl(resource->resource, QUrl::StrictMode).adjusted(QUrl::RemoveFragment);
}

// The server's path plays no part: for a server at "/mcp" the endpoints are "/authorize", "/token"
// and "/register" directly under the origin.
AuthorizationServerMetadata defaultAuthorizationServerMetadata(const QUrl& serverUrl)
{
    const QUrl origin = originOf(serverUrl);
    auto at = [&](const QString& path) {
        QUrl url = origin;
        url.setPath(path);
        return url;
    };
    AuthorizationServerMetadata metadata;
    metadata.issuer = origin.toString(QUrl::FullyEncoded);
    metadata.authorizationEndpoint = at(QStringLiteral("/authorize"));
    metadata.tokenEndpoint = at(QStringLiteral("/token"));
    metadata.registrationEndpoint = at(QStringLiteral("/register"));
    // `startAuthorization` rejects metadata that offers no "code" response, so the default has to
    // state it.
    metadata.responseTypesSupported = {QStringLiteral("code")};
    // Nothing says so, but a sign-in without S256 is never made.
    metadata.codeChallengeMethodsSupported = {QStringLiteral("S256")};
    return metadata;
}

QCoro::Task<AuthorizationTarget> discoverAuthorization(QUrl serverUrl, std::optional<QUrl> resourceMetadataUrl,
                                                       FlowOptions options)
{
    // Set before both lookups, which copy `options` and would otherwise each create a manager of
    // their own.
    if (!options.network)
        options.network = detail::makeNetworkAccessManager();
    AuthorizationTarget target;
    // A resource server that can't be reached, or publishes nothing, leaves
    // its origin as the authorization server; metadata that fails a check
    // stops everything.
    try {
        QCoro::Task<std::optional<ProtectedResourceMetadata>> discovering =
            discoverProtectedResourceMetadata(serverUrl, resourceMetadataUrl, options);
        target.resource = co_await discovering;
    } catch (const OAuthError& error) {
        // Network and server failures fall through and leave `target.resource` empty, so the
        // selections below yield the origin and no resource URL.
        if (error.kind() == OAuthError::Kind::Metadata)
            throw;
        qCDebug(detail::lcLlm).noquote() << "oauth protected resource discovery failed:" << error.description();
        // Kept for the caller, who could not otherwise tell a failed lookup from a server that
        // publishes nothing.
        target.resourceFailure = error;
    }
    target.authorizationServer = selectAuthorizationServer(serverUrl, target.resource);
    target.resourceUrl = selectResourceUrl(serverUrl, target.resource);
    // Outside the try block on purpose: a network failure or an HTTP 5xx here reaches the caller.
    // Only a clear "not here" from each address may lead to the default endpoints.
    QCoro::Task<std::optional<AuthorizationServerMetadata>> discoveringServer =
        discoverAuthorizationServerMetadata(target.authorizationServer, options);
    const std::optional<AuthorizationServerMetadata> metadata = co_await discoveringServer;
    if (metadata) {
        target.metadata = *metadata;
    } else if (canonicalIdentifier(target.authorizationServer) == canonicalIdentifier(originOf(serverUrl))) {
        // Only for the server's own origin: endpoints guessed anywhere else
        // could belong to someone else.
        qCDebug(detail::lcLlm).noquote() << "oauth: no metadata published; the default endpoints of"
                                         << redactedUrl(originOf(serverUrl));
        target.metadata = defaultAuthorizationServerMetadata(serverUrl);
        // Tells the caller that the endpoints were assumed and not published.
        target.defaultEndpoints = true;
    } else {
        // Reached when the resource metadata names a server on another origin, or one with a path
        // on this origin, and that server has no document.
        throw OAuthError(OAuthError::Kind::Metadata, QStringLiteral("The authorization server %1 publishes no OAuth metadata")
                                                         .arg(redactedUrl(target.authorizationServer)));
    }
    co_return target;
}

} // namespace llm::oauth
