/*
 * Runs the OAuth authorization code flow with PKCE for a client whose stored state sits behind an
 * OAuthClientProvider. auth() discovers the server, finds or registers the client, then exchanges
 * a given code, refreshes stored tokens or starts a sign-in. A sign-in takes two runs: the first
 * saves the verifier and ends in redirect, the second brings the code. Between them,
 * checkAuthorizationCallback turns the address the browser came back to into that code. Failures
 * are thrown as OAuthError, whose kind decides in authOnce whether credentials are dropped or
 * kept.
 */
#include "llm/oauth/AuthFlow.h"

#include "llm/detail/Http.h"
#include "llm/detail/Log.h"
#include "llm/oauth/Pkce.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

namespace llm::oauth {

using detail::redactedUrl;

namespace {

// Names and values are both percent-encoded, so "&" and "=" inside them cannot split a field, and
// a space becomes "%20" rather than "+". An empty value still gives "name=".
QByteArray formEncode(const QList<std::pair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// The query as a form: "+" is a space, names repeat in order.
QList<std::pair<QString, QString>> formDecode(const QString& query)
{
    QList<std::pair<QString, QString>> fields;
    for (const QString& part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        // The plus signs must go before the percent decoding, or an encoded plus would turn into a
        // space too: "a+b%2Bc" reads as "a b+c".
        auto decode = [](QString text) {
            text.replace(QLatin1Char('+'), QLatin1Char(' '));
            return QUrl::fromPercentEncoding(text.toUtf8());
        };
        if (equals < 0)
            fields.append({decode(part), QString()});
        else
            fields.append({decode(part.left(equals)), decode(part.mid(equals + 1))});
    }
    return fields;
}

// Turns a failed answer into an error whose kind steers authOnce: InvalidGrant and InvalidClient
// make it drop stored credentials, other kinds don't. The error code is looked at before the
// status, so a 500 carrying "invalid_grant" still counts as InvalidGrant. Status 0 stands for no
// answer at all.
OAuthError errorFromAnswer(const detail::HttpResponse& response, const QString& what)
{
    if (response.status == 0)
        return OAuthError(OAuthError::Kind::Network,
                          QStringLiteral("The %1 got no answer: %2").arg(what, response.failureText()));
    const QJsonObject body = QJsonDocument::fromJson(response.body).object();
    // Only the error code: a server's description might repeat what was sent.
    const QString code = body.value(QLatin1String("error")).toString();
    if (code == QLatin1String("invalid_grant"))
        return OAuthError(OAuthError::Kind::InvalidGrant,
                          QStringLiteral("The authorization server no longer accepts this sign-in (invalid_grant)"),
                          code, response.status);
    if (code == QLatin1String("invalid_client") || code == QLatin1String("unauthorized_client"))
        return OAuthError(OAuthError::Kind::InvalidClient,
                          QStringLiteral("The authorization server does not accept this client (%1)").arg(code), code,
                          response.status);
    if (response.status >= 500)
        return OAuthError(OAuthError::Kind::ServerError,
                          QStringLiteral("The authorization server failed the %1 (HTTP %2)").arg(what).arg(response.status),
                          code, response.status);
    // A code longer than 64 characters is not repeated in the text; the message then names the
    // HTTP status instead.
    if (!code.isEmpty() && code.size() <= 64)
        return OAuthError(OAuthError::Kind::Refused,
                          QStringLiteral("The authorization server refused the %1 (%2)").arg(what, code), code,
                          response.status);
    return OAuthError(OAuthError::Kind::Refused,
                      QStringLiteral("The authorization server refused the %1 (HTTP %2)").arg(what).arg(response.status),
                      {}, response.status);
}

QNetworkRequest postRequest(const QUrl& url, const QByteArray& contentType)
{
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", contentType);
    request.setRawHeader("Accept", "application/json");
    // Secrets go where the metadata said, nowhere a redirect points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// Client authentication at the token endpoint: the secret in the form
// (client_secret_post) unless the server only takes HTTP Basic.
void authenticateClient(const AuthorizationServerMetadata& metadata, const ClientInformation& client,
                        QNetworkRequest& request, QList<std::pair<QString, QString>>& fields)
{
    // A server that lists only "client_secret_basic" gets the header; one that lists both methods,
    // or none, gets the secret in the form. A client without a secret sends just its client_id.
    const QStringList methods = metadata.tokenEndpointAuthMethodsSupported;
    if (client.clientSecret && !methods.isEmpty() && !methods.contains(QLatin1String("client_secret_post"))
        && methods.contains(QLatin1String("client_secret_basic"))) {
        // Both halves are encoded before they are joined, so a colon inside the id or secret can't
        // be taken for the separator. On this path the form carries neither of them.
        const QByteArray pair = QUrl::toPercentEncoding(client.clientId) + ':' + QUrl::toPercentEncoding(*client.clientSecret);
        request.setRawHeader("Authorization", "Basic " + pair.toBase64());
        return;
    }
    fields.append({QStringLiteral("client_id"), client.clientId});
    if (client.clientSecret)
        fields.append({QStringLiteral("client_secret"), *client.clientSecret});
}

QCoro::Task<TokenSet> tokenRequest(AuthorizationServerMetadata metadata, ClientInformation client,
                                   QList<std::pair<QString, QString>> fields, FlowOptions options, QString what)
{
    QNetworkRequest request = postRequest(metadata.tokenEndpoint, "application/x-www-form-urlencoded");
    // This may add fields as well as a header, so it has to run before the request is copied into
    // the call and the fields are encoded.
    authenticateClient(metadata, client, request, fields);
    detail::HttpCall call;
    call.verb = "POST";
    call.request = request;
    call.body = formEncode(fields);
    call.timeLimit = options.timeLimit;
    QCoro::Task<detail::HttpResponse> exchange = detail::httpCall(options.network, call);
    const detail::HttpResponse response = co_await exchange;
    if (!response.isSuccess())
        throw errorFromAnswer(response, what);
    // A successful status is not enough: a body that is no JSON object, or that yields no token
    // set, ends as Refused.
    const std::optional<TokenSet> tokens = TokenSet::fromJson(QJsonDocument::fromJson(response.body).object());
    if (!tokens)
        throw OAuthError(OAuthError::Kind::Refused,
                         QStringLiteral("The authorization server's answer to the %1 holds no access token").arg(what));
    co_return *tokens;
}

// The scope to sign in with: what the server's challenge asks for (which
// is what it needs), with the configured scope added; else the configured
// scope; else everything the resource lists.
std::optional<QString> scopeToAsk(const OAuthClientProvider& provider, const std::optional<QString>& challengeScope,
                                  const std::optional<ProtectedResourceMetadata>& resource)
{
    // With "files:read" in the challenge and "files:read profile" configured, the result is
    // "files:read profile". The resource's own list is used only when both of these are empty, and
    // nullopt leaves the scope out of the request.
    QString scope = mergedScope(challengeScope.value_or(QString()),
                                provider.clientMetadata().value(QLatin1String("scope")).toString());
    if (scope.isEmpty() && resource)
        scope = resource->scopesSupported.join(QLatin1Char(' '));
    if (scope.isEmpty())
        return std::nullopt;
    return scope;
}

// One pass of the flow, in fixed order: discovery, client, then code exchange, refresh or new
// sign-in. It returns authorized only after new tokens were saved, and redirect once the provider
// was sent to the sign-in page. mayRestart allows a single fresh pass after the server rejects the
// client.
QCoro::Task<AuthResult> authOnce(std::shared_ptr<OAuthClientProvider> provider, AuthOptions options, bool mayRestart)
{
    if (!options.flow.network)
        options.flow.network = detail::makeNetworkAccessManager();

    // The result is kept in a local of this coroutine, so the references taken from it below stay
    // valid across every later co_await.
    QCoro::Task<AuthorizationTarget> discovering =
        discoverAuthorization(options.serverUrl, options.resourceMetadataUrl, options.flow);
    const AuthorizationTarget target = co_await discovering;
    const AuthorizationServerMetadata& metadata = target.metadata;
    const std::optional<QUrl>& resourceUrl = target.resourceUrl;

    QCoro::Task<std::optional<ClientInformation>> loadingClient = provider->clientInformation();
    std::optional<ClientInformation> client = co_await loadingClient;
    // With a code in hand, registering anew can't help: the code was issued to the earlier client
    // id, and a new client could not redeem it.
    if (!client) {
        if (options.authorizationCode)
            throw OAuthError(OAuthError::Kind::Provider,
                             QStringLiteral("The OAuth client information is missing; authorize again"));
        QCoro::Task<ClientInformation> registering = registerClient(metadata, provider->clientMetadata(), options.flow);
        const ClientInformation registered = co_await registering;
        // Saved before the flow goes on, because the run that later brings the code reads the
        // client from the provider again and must find this one.
        QCoro::Task<void> saving = provider->saveClientInformation(registered);
        co_await saving;
        client = registered;
    }

    // A code takes precedence over stored tokens, which are not even loaded on this path. The
    // verifier must be the one saved by the run that started the sign-in.
    if (options.authorizationCode) {
        QCoro::Task<QString> verifying = provider->codeVerifier();
        const QString verifier = co_await verifying;
        QCoro::Task<TokenSet> exchanging = exchangeAuthorization(metadata, *client, *options.authorizationCode, verifier,
                                                                 provider->redirectUrl(), resourceUrl, options.flow);
        const TokenSet tokens = co_await exchanging;
        QCoro::Task<void> saving = provider->saveTokens(tokens);
        co_await saving;
        co_return AuthResult::authorized;
    }

    // A refresh keeps the scope the tokens have: more needs a sign-in.
    std::optional<TokenSet> tokens;
    if (!options.stepUp) {
        QCoro::Task<std::optional<TokenSet>> loadingTokens = provider->tokens();
        tokens = co_await loadingTokens;
    }
    if (tokens && tokens->refreshToken) {
        // Carries the error out of the handler, since C++ does not allow co_await inside a catch
        // block and the invalidation below has to be awaited.
        std::optional<OAuthError> refused;
        try {
            QCoro::Task<TokenSet> refreshing =
                refreshAuthorization(metadata, *client, *tokens->refreshToken, resourceUrl, options.flow);
            const TokenSet fresh = co_await refreshing;
            QCoro::Task<void> saving = provider->saveTokens(fresh);
            co_await saving;
            co_return AuthResult::authorized;
        } catch (const OAuthError& error) {
            // Network trouble, a server failure or another refusal says nothing final about the
            // refresh token, so the stored credentials stay and the caller gets the error.
            if (error.kind() != OAuthError::Kind::InvalidGrant && error.kind() != OAuthError::Kind::InvalidClient)
                throw;
            refused = error;
        }
        if (refused->kind() == OAuthError::Kind::InvalidClient) {
            QCoro::Task<void> invalidating = provider->invalidateCredentials(InvalidationScope::all);
            co_await invalidating;
            // The client information read above is gone: start over once.
            if (mayRestart) {
                // The new pass asks the provider for the client again and registers one if there
                // is none. It runs with mayRestart false, so a second rejection of the client
                // during a refresh is thrown instead of looping.
                QCoro::Task<AuthResult> again = authOnce(provider, options, false);
                co_return co_await again;
            }
            throw *refused;
        }
        // After invalid_grant only the tokens are dropped. The client is still good and is used
        // for the new sign-in that follows.
        QCoro::Task<void> invalidating = provider->invalidateCredentials(InvalidationScope::tokens);
        co_await invalidating;
    }

    // Reached with a step-up, without a refresh token, or after the refresh was refused. This call
    // builds the address and secrets without touching the network.
    const AuthorizationStart start = startAuthorization(metadata, *client, provider->redirectUrl(),
                                                        scopeToAsk(*provider, options.scope, target.resource),
                                                        resourceUrl);
    // The verifier has to be stored before the redirect: the sign-in may come back while the
    // redirect is still being awaited, and the exchange fails without it.
    QCoro::Task<void> keeping = provider->saveCodeVerifier(start.codeVerifier);
    co_await keeping;
    QCoro::Task<void> redirecting = provider->redirectToAuthorization(start.request);
    co_await redirecting;
    // Also returned when the provider already holds a code by now; the caller has to fetch it and
    // call auth() again with it.
    co_return AuthResult::redirect;
}

} // namespace

// Keeps the order of the words and adds from the second list those not yet present: "a b" and "b
// c" give "a b c". Extra spaces vanish, and two empty scopes give an empty string.
QString mergedScope(const QString& first, const QString& second)
{
    QStringList words = first.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : second.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!words.contains(word))
            words << word;
    }
    return words.join(QLatin1Char(' '));
}

QCoro::Task<ClientInformation> registerClient(AuthorizationServerMetadata metadata, QJsonObject clientMetadata,
                                              FlowOptions options)
{
    // Checked before anything is sent. Without this endpoint the flow can go on only with a client
    // the provider already knows.
    if (!metadata.registrationEndpoint)
        throw OAuthError(OAuthError::Kind::Metadata,
                         QStringLiteral("The authorization server does not offer dynamic client registration; "
                                        "configure a client id"));
    detail::HttpCall call;
    call.verb = "POST";
    call.request = postRequest(*metadata.registrationEndpoint, "application/json");
    call.body = QJsonDocument(clientMetadata).toJson(QJsonDocument::Compact);
    call.timeLimit = options.timeLimit;
    QCoro::Task<detail::HttpResponse> exchange = detail::httpCall(options.network, call);
    const detail::HttpResponse response = co_await exchange;
    if (!response.isSuccess())
        throw errorFromAnswer(response, QStringLiteral("client registration"));
    const std::optional<ClientInformation> client =
        ClientInformation::fromJson(QJsonDocument::fromJson(response.body).object());
    if (!client)
        throw OAuthError(OAuthError::Kind::Refused,
                         QStringLiteral("The authorization server's registration answer holds no client id"));
    co_return *client;
}

AuthorizationStart startAuthorization(const AuthorizationServerMetadata& metadata, const ClientInformation& client,
                                      const QUrl& redirectUrl, const std::optional<QString>& scope,
                                      const std::optional<QUrl>& resource)
{
    // An empty list means the server said nothing about response types and is let through; a list
    // that is there has to name "code".
    if (!metadata.responseTypesSupported.isEmpty() && !metadata.responseTypesSupported.contains(QLatin1String("code")))
        throw OAuthError(OAuthError::Kind::Metadata,
                         QStringLiteral("The authorization server does not offer the authorization code flow"));
    // No S256, or no word on PKCE at all: the code could be used by whoever
    // intercepts it.
    if (!metadata.codeChallengeMethodsSupported.contains(QLatin1String("S256")))
        throw OAuthError(OAuthError::Kind::Metadata,
                         QStringLiteral("The authorization server does not support PKCE with S256"));
    const PkcePair pkce = generatePkce();
    AuthorizationStart start;
    start.codeVerifier = pkce.verifier;
    // State and issuer travel with the request so that checkAuthorizationCallback can compare them
    // with what comes back. The verifier stays outside the request and is never put in the
    // address; only its challenge is.
    start.request.state = randomState();
    start.request.issuer = metadata.issuer;
    QList<std::pair<QString, QString>> fields{{QStringLiteral("response_type"), QStringLiteral("code")},
                                              {QStringLiteral("client_id"), client.clientId},
                                              {QStringLiteral("code_challenge"), pkce.challenge},
                                              {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                                              {QStringLiteral("redirect_uri"), redirectUrl.toString(QUrl::FullyEncoded)},
                                              {QStringLiteral("state"), start.request.state}};
    if (scope && !scope->isEmpty()) {
        fields.append({QStringLiteral("scope"), *scope});
        start.request.scope = *scope;
    }
    if (resource)
        fields.append({QStringLiteral("resource"), resource->toString(QUrl::FullyEncoded)});
    QUrl url = metadata.authorizationEndpoint;
    // A query already in the endpoint is kept and the fields follow it: "tenant=a" becomes
    // "tenant=a&response_type=code&…". The fields are percent-encoded by now, which is why they
    // are joined as text and set in strict mode.
    const QString existing = url.query(QUrl::FullyEncoded);
    const QString added = QString::fromLatin1(formEncode(fields));
    url.setQuery(existing.isEmpty() ? added : existing + QLatin1Char('&') + added, QUrl::StrictMode);
    start.request.url = url;
    return start;
}

QCoro::Task<TokenSet> exchangeAuthorization(AuthorizationServerMetadata metadata, ClientInformation client,
                                            QString code, QString codeVerifier, QUrl redirectUrl,
                                            std::optional<QUrl> resource, FlowOptions options)
{
    // The redirect address is written in the same fully encoded form as in startAuthorization,
    // because the server compares the two and refuses the code when they differ.
    QList<std::pair<QString, QString>> fields{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                              {QStringLiteral("code"), code},
                                              {QStringLiteral("code_verifier"), codeVerifier},
                                              {QStringLiteral("redirect_uri"), redirectUrl.toString(QUrl::FullyEncoded)}};
    // Names the same resource as the sign-in request did, so the token is asked for the server the
    // user agreed to.
    if (resource)
        fields.append({QStringLiteral("resource"), resource->toString(QUrl::FullyEncoded)});
    QCoro::Task<TokenSet> request = tokenRequest(metadata, client, fields, options, QStringLiteral("code exchange"));
    co_return co_await request;
}

QCoro::Task<TokenSet> refreshAuthorization(AuthorizationServerMetadata metadata, ClientInformation client,
                                           QString refreshToken, std::optional<QUrl> resource, FlowOptions options)
{
    QList<std::pair<QString, QString>> fields{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                              {QStringLiteral("refresh_token"), refreshToken}};
    // Sent with the refresh as well, so that the new access token is meant for the same resource
    // as the old one. No scope field is added.
    if (resource)
        fields.append({QStringLiteral("resource"), resource->toString(QUrl::FullyEncoded)});
    QCoro::Task<TokenSet> request = tokenRequest(metadata, client, fields, options, QStringLiteral("token refresh"));
    // The caller saves this result over the old tokens, so it must hold a refresh token whenever
    // one is still usable.
    TokenSet tokens = co_await request;
    // Servers that don't rotate refresh tokens leave this one in force.
    if (!tokens.refreshToken)
        tokens.refreshToken = refreshToken;
    co_return tokens;
}

QCoro::Task<AuthResult> auth(std::shared_ptr<OAuthClientProvider> provider, AuthOptions options)
{
    // Each call from outside starts with one restart available.
    QCoro::Task<AuthResult> running = authOnce(std::move(provider), std::move(options), true);
    co_return co_await running;
}

// Only reads the fields and judges none of them; checkAuthorizationCallback does that. The query
// is taken fully encoded so that formDecode is the one place where escapes are resolved.
AuthorizationCallback readAuthorizationCallback(const QUrl& callback)
{
    AuthorizationCallback result;
    for (const auto& [name, value] : formDecode(callback.query(QUrl::FullyEncoded))) {
        std::optional<QString>* slot = nullptr;
        if (name == QLatin1String("code"))
            slot = &result.code;
        else if (name == QLatin1String("state"))
            slot = &result.state;
        else if (name == QLatin1String("iss"))
            slot = &result.issuer;
        else if (name == QLatin1String("error"))
            slot = &result.error;
        else if (name == QLatin1String("error_description"))
            slot = &result.errorDescription;
        // The first value of a repeated name wins: "code=a&code=b" gives "a". A name without a
        // value still fills its slot with an empty string, so present and absent remain distinct.
        if (slot && !*slot)
            *slot = value;
    }
    return result;
}

// Query and fragment are left out of the comparison, since the answer arrives in the query. Scheme
// and host ignore case, the path does not. A port that isn't written reads as -1, so it differs
// from one that is spelled out.
bool isRedirectTo(const QUrl& candidate, const QUrl& redirectUrl)
{
    return candidate.scheme().compare(redirectUrl.scheme(), Qt::CaseInsensitive) == 0
        && candidate.host().compare(redirectUrl.host(), Qt::CaseInsensitive) == 0
        && candidate.port() == redirectUrl.port() && candidate.path() == redirectUrl.path();
}

std::optional<QString> checkAuthorizationCallback(const QUrl& callback, const AuthorizationRequest& expected)
{
    const AuthorizationCallback answer = readAuthorizationCallback(callback);
    // The state comes first, before issuer or error are looked at: a callback that belongs to
    // another sign-in must not end this one, not even with its error. A missing state is refused
    // like a wrong one.
    if (!answer.state || !equalSecrets(*answer.state, expected.state))
        throw OAuthError(OAuthError::Kind::Callback,
                         QStringLiteral("Refused a sign-in callback whose state does not match the sign-in under way"));
    // The issuer is optional in a callback and compared only when given. Both sides are brought to
    // canonical form first, so a mere difference in spelling that this form removes does not
    // count.
    if (answer.issuer && canonicalIdentifier(QUrl(*answer.issuer)) != canonicalIdentifier(QUrl(expected.issuer)))
        throw OAuthError(OAuthError::Kind::Callback,
                         QStringLiteral("Refused a sign-in callback from another issuer (%1)")
                             .arg(redactedUrl(QUrl(*answer.issuer))));
    // "access_denied" passes this test and is shown; a text with spaces or punctuation is replaced
    // by the general message, and the error then carries an empty code.
    if (answer.error) {
        // RFC 6749 codes are short words; anything else is not repeated.
        const bool plain = answer.error->size() <= 64
            && std::all_of(answer.error->cbegin(), answer.error->cend(),
                           [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); });
        throw OAuthError(OAuthError::Kind::Refused,
                         plain ? QStringLiteral("The sign-in was refused (%1)").arg(*answer.error)
                               : QStringLiteral("The sign-in was refused"),
                         plain ? *answer.error : QString());
    }
    // Nullopt means the callback matched but brought neither an error nor a usable code.
    if (!answer.code || answer.code->isEmpty())
        return std::nullopt;
    return answer.code;
}

// Follows a sign-in over plain HTTP, without a browser, for servers that redirect straight back.
// It returns the callback address with its query intact, ready for checkAuthorizationCallback.
QCoro::Task<QUrl> followAuthorizationRedirects(QUrl authorizationUrl, QUrl redirectUrl, FlowOptions options)
{
    if (!options.network)
        options.network = detail::makeNetworkAccessManager();
    QUrl url = authorizationUrl;
    // At most 20 requests are made, so servers that redirect to each other in a circle can't keep
    // this running.
    for (int hop = 0; hop < 20; ++hop) {
        // Tested before the scheme, because the redirect address may use a scheme other than http,
        // and before the request, so the callback itself is never fetched.
        if (isRedirectTo(url, redirectUrl))
            co_return url;
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw OAuthError(OAuthError::Kind::Callback,
                             QStringLiteral("The sign-in sent the browser to an address it can't open (%1)")
                                 .arg(redactedUrl(url)));
        detail::HttpCall call;
        call.request = QNetworkRequest(url);
        call.request.setRawHeader("Accept", "text/html,application/json;q=0.9,*/*;q=0.8");
        call.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Cookies set on one hop are kept in the network manager and sent on the next, as sign-in
        // pages that redirect to themselves or each other expect.
        call.request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic);
        call.timeLimit = options.timeLimit;
        QCoro::Task<detail::HttpResponse> exchange = detail::httpCall(options.network, call);
        const detail::HttpResponse response = co_await exchange;
        const QByteArray location = response.header("Location");
        if (response.status >= 300 && response.status < 400 && !location.isEmpty()) {
            // Location may be relative, so it is resolved against the page that sent it: "/login"
            // keeps the current host. The new address passes through the checks at the top of the
            // loop.
            url = url.resolved(QUrl::fromEncoded(location));
            continue;
        }
        if (response.status == 0)
            throw OAuthError(OAuthError::Kind::Network,
                             QStringLiteral("The sign-in page could not be opened: %1").arg(response.failureText()));
        // Any other answer ends here, a normal page with status 200 included, because a form would
        // have to be filled in by someone.
        throw OAuthError(OAuthError::Kind::Callback,
                         QStringLiteral("The sign-in page %1 answered HTTP %2 without sending the browser back; "
                                        "it needs a person")
                             .arg(redactedUrl(url))
                             .arg(response.status));
    }
    throw OAuthError(OAuthError::Kind::Callback, QStringLiteral("The sign-in redirected too many times"));
}

} // namespace llm::oauth
