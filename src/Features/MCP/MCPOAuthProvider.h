#pragma once

#include "Core/Logging/LogRedaction.h"
#include "llm/CancelToken.h"
#include "llm/mcp/AuthorizationProbe.h"
#include "llm/oauth/Discovery.h"
#include "llm/oauth/OAuthClientProvider.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// The OAuth client's own failures, with the texts the user sees.
class MCPOAuthError : public llm::oauth::OAuthError, public SummarizableError {
public:
    enum class Case {
        invalidClientMetadata,    // "Invalid OAuth client metadata: …"
        invalidClientInformation, // "Invalid OAuth client information: …"
        invalidRedirectURL,
        noCallbackURL,
        sessionStartFailed,       // no browser could be started
        noCodeVerifier,
        notInteractive,           // "OAuth authorization required. Click Authorize in MCP settings."
        keychainUnavailable,      // no Secret Service: no sign-in, no tokens
        keychainNotAnswering,     // a Secret Service that does not answer (stopped, hung)
        signInTimedOut,           // the browser never came back
        signInCancelled,
        storageFailed,            // the keychain refused a save: its text
    };

    explicit MCPOAuthError(Case errorCase, const QString& detail = {});

    Case errorCase() const { return m_case; }
    QString errorDomain() const override { return QStringLiteral("Kelm.MCPOAuthError"); }
    int errorCode() const override { return int(m_case); }

    static QString describe(Case errorCase, const QString& detail);

private:
    Case m_case;
};

// Whether a server can be used with OAuth right now, for the MCP settings.
enum class MCPOAuthAuthorization {
    authorized,          // its tokens item exists in the keychain
    notAuthorized,       // no tokens: Authorize first
    keychainUnavailable, // no Secret Service: sign-in is off
    keychainNotAnswering, // the Secret Service did not answer: sign-in is off for now
};

// The OAuth client of one remote MCP server, for the HTTP transports and the
// OAuth flow of the LLM library. Tokens, the registered client and the
// client secret live in the keychain under "mcp-oauth-tokens-",
// "mcp-oauth-client-" and "mcp-oauth-secret-" followed by the server id;
// never anywhere else. Tokens are read from the keychain each time they are
// asked for, so every provider of one server sees the others' saves.
//
// Two kinds of use:
//   - The MCP manager makes one for each connection (non-interactive): it
//     sends stored tokens, refreshes them when due, and when a sign-in is
//     needed fails with "OAuth authorization required. Click Authorize in
//     MCP settings." without opening anything.
//   - The settings' Authorize action calls authorize(): the sign-in opens in
//     the system browser, the "kelm://oauth/callback" address comes back
//     through a second Kelm start (OAuthCallbackRouter), and the code is
//     exchanged for tokens.
//
// The server's Bearer challenge, which names its metadata and the scope it
// wants, is read from the 401 of the request its transport opens the
// connection with (setConnection()).
//
// When a connection's server asks for more scope than its tokens have, the
// non-interactive provider refuses the sign-in and remembers, for this run
// of Kelm, what the server asked for: the next Authorize signs in afresh
// with that scope rather than refreshing the tokens it has.
//
// Tokens are refreshed when less than min(300 s, half their lifetime)
// remains; at most one refresh runs per provider and every caller that finds
// them due meanwhile shares its result. A lifetime beyond a hundred years
// counts as a hundred years. Stored tokens are deleted only when
// they expired without a refresh token, or when the server says the grant or
// the client is invalid; never for a network failure or a server error.
//
// Main thread only. Make it with std::make_shared (the OAuth flow holds it).
class MCPOAuthProvider final : public llm::oauth::OAuthClientProvider,
                               public std::enable_shared_from_this<MCPOAuthProvider> {
public:
    using Clock = std::function<QDateTime()>;
    // Shows the sign-in page for `request` and returns the address the
    // browser was sent back to. Throws MCPOAuthError (or OAuthError).
    using SignIn = std::function<QCoro::Task<QUrl>(llm::oauth::AuthorizationRequest request, QUrl redirectUrl,
                                                   std::chrono::milliseconds limit,
                                                   std::optional<llm::CancelToken> cancel)>;

    // A sign-in that never comes back ends after this long.
    static constexpr std::chrono::milliseconds defaultSignInTimeLimit{5 * 60 * 1000};
    // The longest token lifetime taken as given.
    static constexpr double maxTokenLifetimeSeconds = 100.0 * 365 * 24 * 3600;
    // Refresh ahead of expiry by this much at most (half the lifetime for
    // shorter-lived tokens).
    static constexpr double refreshLeadSeconds = 300;

    // `serverID`: the configuration's id in upper-case canonical form.
    // `clientId` empty: no configured client. Throws MCPOAuthError.
    MCPOAuthProvider(QString serverID, QUrl serverURL, QString clientId, std::optional<QString> clientSecret,
                     std::optional<QString> scopes);
    ~MCPOAuthProvider() override;

    // --- what the settings pane uses -------------------------------------

    // Signs in: interactive mode on, the flow runs (discovery, registration
    // when there is no client, the browser sign-in with state and PKCE),
    // then the code is exchanged and the tokens saved. Returns when the
    // tokens are stored (at once when stored tokens could be refreshed).
    // Throws MCPOAuthError or OAuthError; description() is the text to show
    // (e.g. no keychain, the sign-in timed out or was refused, a failed
    // metadata check).
    QCoro::Task<void> authorize(std::optional<llm::CancelToken> cancel = std::nullopt);

    // Deletes the server's tokens and registered client (nothing is revoked
    // at the authorization server). Never fails.
    static QCoro::Task<void> revokeTokens(QString serverID);
    // Deletes the server's client secret. Never fails.
    static QCoro::Task<void> deleteClientSecret(QString serverID);
    // Stores the client secret the user typed (empty: deletes it). Returns
    // the keychain's failure text, none on success.
    static QCoro::Task<std::optional<QString>> saveClientSecret(QString serverID, QString secret);
    // authorized when the tokens item exists; keychainUnavailable without a
    // Secret Service.
    static QCoro::Task<MCPOAuthAuthorization> authorizationStatus(QString serverID);
    static QString statusText(MCPOAuthAuthorization status);

    // How the server's transport connects (the kind and the configured
    // header lines), so that discovery asks the server as the connection
    // does. Streamable HTTP without headers until set.
    void setConnection(llm::mcp::HttpTransportKind kind, QMap<QString, QString> headers);

    bool interactiveMode() const { return m_interactiveMode; }
    void setInteractiveMode(bool interactive) { m_interactiveMode = interactive; }
    // The code of the last callback; empty until one brought a code.
    const std::optional<QString>& receivedAuthorizationCode() const { return m_receivedAuthorizationCode; }

    // --- the OAuth client-provider interface ----------------------------------

    QUrl redirectUrl() const override { return m_redirectUrl; }
    QJsonObject clientMetadata() const override { return m_clientMetadata; }
    QCoro::Task<std::optional<llm::oauth::ClientInformation>> clientInformation() override;
    QCoro::Task<void> saveClientInformation(llm::oauth::ClientInformation information) override;
    QCoro::Task<std::optional<llm::oauth::TokenSet>> tokens() override;
    QCoro::Task<void> saveTokens(llm::oauth::TokenSet tokens) override;
    QCoro::Task<void> redirectToAuthorization(llm::oauth::AuthorizationRequest request) override;
    std::optional<QString> takeAuthorizationCode() override;
    QCoro::Task<void> saveCodeVerifier(QString verifier) override;
    QCoro::Task<QString> codeVerifier() override;
    QCoro::Task<void> invalidateCredentials(llm::oauth::InvalidationScope scope) override;

    // --- names, expiry rules, and what tests and the command-line client change

    const QString& serverID() const { return m_serverID; }
    const QUrl& serverURL() const { return m_serverURL; }
    static QString tokensKey(const QString& serverID);
    static QString clientInfoKey(const QString& serverID);
    static QString clientSecretKey(const QString& serverID);

    // Due when now + min(300 s, lifetime / 2) reaches the expiry; never
    // without a save time or a lifetime.
    static bool shouldRefreshTokens(std::optional<QDateTime> savedAt, std::optional<double> expiresIn, QDateTime now);
    static bool isTokenExpired(std::optional<QDateTime> savedAt, std::optional<double> expiresIn, QDateTime now);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setSignIn(SignIn signIn) { m_signIn = std::move(signIn); }
    void setSignInTimeLimit(std::chrono::milliseconds limit) { m_signInTimeLimit = limit; }
    // The system browser and the callback through a second Kelm start.
    static SignIn systemBrowserSignIn();
    // No browser: follows the sign-in's redirects itself (for pages that
    // sign in without a person, and for scripts).
    static SignIn headlessSignIn();

private:
    struct StoredTokens {
        llm::oauth::TokenSet tokens;
        QDateTime savedAt;
    };
    class RefreshSlot;

    QCoro::Task<std::optional<StoredTokens>> loadStoredTokens();
    QCoro::Task<llm::oauth::TokenSet> refreshShared(llm::oauth::TokenSet tokens);
    static QCoro::Task<llm::oauth::TokenSet> performTokenRefresh(std::shared_ptr<MCPOAuthProvider> self,
                                                                  llm::oauth::TokenSet tokens);
    QCoro::Task<void> deleteStored(bool tokens, bool client);
    llm::oauth::FlowOptions flowOptions() const;
    QCoro::Task<std::optional<llm::oauth::BearerChallenge>> probe();
    // What servers asked for beyond their tokens, by server id, for this run.
    static QHash<QString, QString>& wantedScopes();

    QString m_serverID;
    QUrl m_serverURL;
    QString m_clientId;
    std::optional<QString> m_clientSecret;
    std::optional<QString> m_scopes;
    llm::mcp::HttpTransportKind m_transportKind = llm::mcp::HttpTransportKind::streamableHttp;
    QMap<QString, QString> m_headers;
    QUrl m_redirectUrl;
    QJsonObject m_clientMetadata;
    bool m_interactiveMode = false;
    std::optional<QString> m_storedCodeVerifier;
    std::optional<QString> m_receivedAuthorizationCode;
    std::optional<llm::CancelToken> m_cancel;
    std::shared_ptr<RefreshSlot> m_refresh;
    std::shared_ptr<QNetworkAccessManager> m_network;
    Clock m_clock;
    SignIn m_signIn;
    std::chrono::milliseconds m_signInTimeLimit = defaultSignInTimeLimit;
};
