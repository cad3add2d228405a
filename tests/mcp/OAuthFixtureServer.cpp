/*
 * Plays an OAuth authorization server and the MCP endpoint it protects on one loopback HTTP
 * server, keeping its state in memory. Requests pass through one dispatcher: a client finds the
 * metadata, registers or uses the preset identity, gets a code by redirect, trades it for tokens
 * and shows the access token at /mcp. The maps of clients, codes and tokens link these steps, each
 * looking up what an earlier one stored. The settings are read again on each request, but the
 * preset client is stored by listen(), so it must be set before that call.
 */
#include "OAuthFixtureServer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Nothing is escaped, so the text must hold no quotes or backslashes of its own.
QByteArray quoted(const QString& text)
{
    return '"' + text.toUtf8() + '"';
}

// Skipping empty parts makes an empty scope an empty list instead of a list with one empty word.
QStringList words(const QString& scope)
{
    return scope.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The PKCE S256 transform: the 32-byte digest becomes 43 characters of unpadded base64url. Padding
// or the plain base64 alphabet would make the comparison with the client's challenge fail.
QString s256(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void oauthError(HttpFixtureServer::Exchange& exchange, int status, const char* code)
{
    HttpFixtureServer::respondJson(exchange, status, {{"error", code}});
}

} // namespace

// Decodes a query string or form body: "a=1+2&b=x%2By&c" gives a = "1 2", b = "x+y" and c empty.
// When a name repeats, the last value wins.
QMap<QString, QString> formFields(const QByteArray& encoded)
{
    QMap<QString, QString> fields;
    for (QByteArray part : encoded.split('&')) {
        if (part.isEmpty())
            continue;
        // Must come before the percent-decoding, or an encoded plus (%2B) would turn into a space
        // as well.
        part.replace('+', ' ');
        const qsizetype equals = part.indexOf('=');
        // The split is at the first equals sign, so later ones stay in the value.
        const QByteArray name = equals < 0 ? part : part.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        fields.insert(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    return fields;
}

// The handler holds a raw pointer to this object, which must therefore stay at its address while
// requests can arrive. handle() answers on every path before it returns, so a plain reference to
// the exchange is enough.
OAuthFixtureServer::OAuthFixtureServer()
{
    m_server.handler = [this](const HttpFixtureServer::Request& request,
                              const std::shared_ptr<HttpFixtureServer::Exchange>& exchange) { handle(request, *exchange); };
}

// A preset client with an empty secret is stored too; handleToken() then takes it with whatever
// secret it sends.
bool OAuthFixtureServer::listen()
{
    if (!preRegisteredClientId.isEmpty())
        m_clients.insert(preRegisteredClientId, preRegisteredSecret);
    return m_server.listen();
}

QString OAuthFixtureServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
}

QUrl OAuthFixtureServer::mcpUrl() const
{
    return QUrl(base() + QStringLiteral("/mcp"));
}

// issuerPath is appended as it stands, so it needs a leading slash unless it is empty.
QString OAuthFixtureServer::issuer() const
{
    return base() + issuerPath;
}

QStringList OAuthFixtureServer::requestLines() const
{
    QStringList lines;
    for (const HttpFixtureServer::Request& request : m_server.requests())
        lines << QString::fromLatin1(request.method + ' ' + request.path);
    return lines;
}

// Taken from the server's recorded requests, not from the issued codes, so a visit that was
// refused with 400 shows up too.
QList<QMap<QString, QString>> OAuthFixtureServer::signIns() const
{
    QList<QMap<QString, QString>> visits;
    for (const HttpFixtureServer::Request& request : m_server.requests("GET")) {
        if (request.path == "/authorize")
            visits << formFields(request.query);
    }
    return visits;
}

// Holds only what was in the body; credentials sent in a Basic header don't appear here.
QList<QMap<QString, QString>> OAuthFixtureServer::tokenRequests() const
{
    QList<QMap<QString, QString>> forms;
    for (const HttpFixtureServer::Request& request : m_server.requests("POST")) {
        if (request.path == "/token")
            forms << formFields(request.body);
    }
    return forms;
}

void OAuthFixtureServer::handle(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange)
{
    const QString path = QString::fromUtf8(request.path);
    QString resourceMetadataPath;
    // The challenge location is announced only by the WWW-Authenticate header of handleMcp(); the
    // two well-known ones leave the client to work out the path itself.
    switch (resourceMetadataAt) {
    case ResourceMetadataAt::challenge:
        resourceMetadataPath = QStringLiteral("/meta/custom");
        break;
    case ResourceMetadataAt::pathWellKnown:
        resourceMetadataPath = QStringLiteral("/.well-known/oauth-protected-resource/mcp");
        break;
    case ResourceMetadataAt::rootWellKnown:
        resourceMetadataPath = QStringLiteral("/.well-known/oauth-protected-resource");
        break;
    case ResourceMetadataAt::nowhere:
        break;
    }
    QString serverMetadataPath;
    // With issuerPath "/tenant" the three places are
    // /.well-known/oauth-authorization-server/tenant, /.well-known/openid-configuration/tenant and
    // /tenant/.well-known/openid-configuration.
    switch (serverMetadataAt) {
    case ServerMetadataAt::oauth:
        serverMetadataPath = QStringLiteral("/.well-known/oauth-authorization-server") + issuerPath;
        break;
    case ServerMetadataAt::openId:
        serverMetadataPath = QStringLiteral("/.well-known/openid-configuration") + issuerPath;
        break;
    case ServerMetadataAt::openIdAppended:
        serverMetadataPath = issuerPath + QStringLiteral("/.well-known/openid-configuration");
        break;
    case ServerMetadataAt::nowhere:
        break;
    }

    // A metadata path left empty by "nowhere" matches no request, so looking for that document
    // ends in the 404 below.
    if (path == QLatin1String("/mcp")) {
        handleMcp(request, exchange);
    } else if (!resourceMetadataPath.isEmpty() && path == resourceMetadataPath && request.method == "GET") {
        QJsonObject metadata{{"resource", advertisedResource.isEmpty() ? mcpUrl().toString() : advertisedResource},
                             {"authorization_servers",
                              QJsonArray{authorizationServer.isEmpty() ? issuer() : authorizationServer}}};
        if (!scopesSupported.isEmpty())
            metadata.insert("scopes_supported", QJsonArray::fromStringList(scopesSupported));
        HttpFixtureServer::respondJson(exchange, 200, metadata);
    } else if (!serverMetadataPath.isEmpty() && path == serverMetadataPath && request.method == "GET") {
        QJsonObject metadata{{"issuer", issuer()},
                             {"authorization_endpoint", base() + "/authorize"},
                             {"token_endpoint", base() + "/token"},
                             {"response_types_supported", QJsonArray{"code"}},
                             {"code_challenge_methods_supported", QJsonArray{"S256"}}};
        // Registration is advertised under the same condition as the /register route accepts it;
        // change both together.
        if (preRegisteredClientId.isEmpty())
            metadata.insert("registration_endpoint", base() + "/register");
        HttpFixtureServer::respondJson(exchange, 200, metadata);
    } else if (path == QLatin1String("/register") && request.method == "POST" && preRegisteredClientId.isEmpty()) {
        ++m_registrations;
        const QString id = QStringLiteral("client-%1").arg(m_registrations);
        const QString secret = QStringLiteral("secret-%1").arg(m_registrations);
        m_clients.insert(id, secret);
        HttpFixtureServer::respondJson(exchange, 201, {{"client_id", id}, {"client_secret", secret}});
    } else if (path == QLatin1String("/authorize") && request.method == "GET") {
        const QMap<QString, QString> query = formFields(request.query);
        // A faulty request gets a direct 400, not a redirect. Only S256 challenges pass, as
        // handleToken() can check no other kind.
        if (!m_clients.contains(query.value("client_id")) || query.value("response_type") != "code"
            || query.value("code_challenge_method") != "S256" || query.value("code_challenge").isEmpty()
            || query.value("redirect_uri").isEmpty()) {
            oauthError(exchange, 400, "invalid_request");
            return;
        }
        // The grant may be smaller than the request: "read write" with refusedScope "write" yields
        // "read". The code carries that reduced scope on to the tokens.
        QStringList granted = words(query.value("scope"));
        granted.removeAll(refusedScope);
        const QString code = QStringLiteral("code-%1").arg(m_codes.size() + 1);
        m_codes.insert(code, Code{query.value("client_id"), query.value("code_challenge"), granted.join(' '),
                                  query.value("redirect_uri")});
        // The redirect URI must have no query yet, since "?" is added outright. formFields()
        // decoded the state, so it is encoded again to reach the client unchanged.
        QByteArray location = query.value("redirect_uri").toUtf8() + "?code=" + code.toUtf8()
            + "&state=" + QUrl::toPercentEncoding(query.value("state"));
        if (serverMetadataAt != ServerMetadataAt::nowhere)
            location += "&iss=" + QUrl::toPercentEncoding(issuer());
        exchange.respond(302, {{"Location", location}});
    } else if (path == QLatin1String("/token") && request.method == "POST") {
        handleToken(request, exchange);
    } else {
        exchange.respond(404);
    }
}

// Authenticates the client first, then handles the grant. A Basic header replaces both credentials
// from the form.
void OAuthFixtureServer::handleToken(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange)
{
    const QMap<QString, QString> form = formFields(request.body);
    QString clientId = form.value("client_id");
    QString secret = form.value("client_secret");
    const QByteArray basic = request.header("Authorization");
    if (basic.startsWith("Basic ")) {
        // Splitting before percent-decoding keeps an encoded colon inside its half. value() gives
        // an empty array for a missing half, so a malformed header ends as invalid_client.
        const QList<QByteArray> pair = QByteArray::fromBase64(basic.mid(6)).split(':');
        clientId = QUrl::fromPercentEncoding(pair.value(0));
        secret = QUrl::fromPercentEncoding(pair.value(1));
    }
    if (!m_clients.contains(clientId) || (!m_clients.value(clientId).isEmpty() && m_clients.value(clientId) != secret)) {
        oauthError(exchange, 401, "invalid_client");
        return;
    }
    if (form.value("grant_type") == "authorization_code") {
        // take() removes the code even when the checks below fail, so each code gets one attempt.
        // An unknown code yields an empty clientId, which matches no registered client.
        const Code code = m_codes.take(form.value("code"));
        if (code.clientId != clientId || code.redirectUri != form.value("redirect_uri")
            || code.challenge != s256(form.value("code_verifier"))) {
            oauthError(exchange, 400, "invalid_grant");
            return;
        }
        issueTokens(exchange, clientId, code.scope);
        return;
    }
    // The refresh token is read but not removed, so it still works after its successor is issued.
    // The new tokens inherit its scope.
    if (form.value("grant_type") == "refresh_token" && m_refreshTokens.contains(form.value("refresh_token"))) {
        issueTokens(exchange, clientId, m_refreshTokens.value(form.value("refresh_token")));
        return;
    }
    oauthError(exchange, 400, "invalid_grant");
}

// One counter numbers both tokens, so the third call issues access-3 and refresh-3. Earlier tokens
// stay valid.
void OAuthFixtureServer::issueTokens(HttpFixtureServer::Exchange& exchange, const QString& clientId, const QString& scope)
{
    Q_UNUSED(clientId);
    ++m_issued;
    const QString access = QStringLiteral("access-%1").arg(m_issued);
    const QString refresh = QStringLiteral("refresh-%1").arg(m_issued);
    m_accessTokens.insert(access, scope);
    m_refreshTokens.insert(refresh, scope);
    QJsonObject answer{{"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}};
    // The lifetime is only reported; nothing here makes a token expire. A null or undefined value
    // leaves the field out.
    if (!expiresIn.isNull() && !expiresIn.isUndefined())
        answer.insert("expires_in", expiresIn);
    if (!scope.isEmpty())
        answer.insert("scope", scope);
    HttpFixtureServer::respondJson(exchange, 200, answer);
}

// GET and DELETE are answered before the token check, so they work without authorization; other
// methods need an issued access token.
void OAuthFixtureServer::handleMcp(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange)
{
    if (request.method == "GET") {
        exchange.respond(405);
        return;
    }
    if (request.method == "DELETE") {
        exchange.respond(200);
        return;
    }
    const QByteArray authorization = request.header("Authorization");
    // A missing header or another scheme leaves the token empty, which leads to the 401 below.
    const QString token = authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
    QByteArray metadataHint;
    // The hint starts with a comma because both challenges append it after their other parameters.
    if (resourceMetadataAt == ResourceMetadataAt::challenge)
        metadataHint = ", resource_metadata=" + quoted(base() + "/meta/custom");
    if (!m_accessTokens.contains(token)) {
        QByteArray challenge = "Bearer error=\"invalid_token\"" + metadataHint;
        if (!challengeScope.isEmpty())
            challenge += ", scope=" + quoted(challengeScope);
        HttpFixtureServer::respondJson(exchange, 401, {{"error", "invalid_token"}}, {{"WWW-Authenticate", challenge}});
        return;
    }
    const QString method = request.json.value("method").toString();
    const QJsonValue id = request.json.value("id");
    // A message without an id is a notification and gets a bare 202, so the code below can rely on
    // having an id to return.
    if (!request.json.contains("id")) {
        exchange.respond(202);
        return;
    }
    auto result = [&](const QJsonObject& value) {
        HttpFixtureServer::respondJson(exchange, 200, {{"jsonrpc", "2.0"}, {"id", id}, {"result", value}});
    };
    auto text = [&](const QString& value) {
        result({{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", value}}}}});
    };
    if (method == "initialize") {
        result({{"protocolVersion", "2025-11-25"},
                {"capabilities", QJsonObject{{"tools", QJsonObject()}}},
                {"serverInfo", QJsonObject{{"name", "oauth-fixture"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
        result({{"tools", QJsonArray{QJsonObject{{"name", "echo"}, {"inputSchema", QJsonObject{{"type", "object"}}}},
                                     QJsonObject{{"name", "write"}, {"inputSchema", QJsonObject{{"type", "object"}}}}}}});
    } else if (method == "tools/call") {
        const QJsonObject params = request.json.value("params").toObject();
        const QString tool = params.value("name").toString();
        const QStringList granted = words(m_accessTokens.value(token));
        // The challenge lists the granted scopes plus the missing one: a token for "read" is told
        // to ask for "read write", so that the new token keeps the old rights.
        if (tool == "write" && !granted.contains(writeScope)) {
            QStringList wanted = granted;
            wanted << writeScope;
            HttpFixtureServer::respondJson(exchange, 403, {{"error", "insufficient_scope"}},
                                           {{"WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope="
                                                                     + quoted(wanted.join(' ')) + metadataHint}});
            return;
        }
        // Any tool name other than "write" is treated as the echo, and a missing message gives
        // just "Echo: ".
        text(tool == "write" ? QStringLiteral("written")
                             : QStringLiteral("Echo: ") + params.value("arguments").toObject().value("message").toString());
    } else {
        // An unknown method is a JSON-RPC error (-32601, method not found) inside an HTTP 200,
        // unlike the authorization failures, which use the HTTP status.
        HttpFixtureServer::respondJson(
            exchange, 200, {{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", -32601}, {"message", "no"}}}});
    }
}
