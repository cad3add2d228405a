#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/Settings/StoreBinding.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class ClientSecretWriter;
class MCPManager;
class ModelStore;

// The detail form of one MCP server. Every edit is written into the record
// and saved at once, text as typed (an empty optional text is stored as
// none), and the MCP manager is handed the stored configurations after each
// save, so a tool switch counts for the next request. Edits of the launch or
// endpoint settings reach the running connection on "Reconnect" (or when
// "Enabled" is switched off and on); only "Enabled", "Reconnect" and
// "Refresh Tools" act on the connection.
//
// OAuth (remote servers): the form shows whether tokens are stored, signs in
// with "Authorize" (the sign-in opens in the system browser), forgets the
// stored authorization with "Revoke" (which also disconnects the server),
// and keeps the client secret in the keychain as it is typed. Changing the
// URL, client id, scopes or authorization-server address, or the secret,
// discards the stored authorization. Only the user's edits do that: loading
// the form, or the record changing in the store, never touches the keychain.
//
// An Authorize run goes on when the form goes (another server selected, the
// window closed): when it succeeds it reconnects the server if the server is
// still stored and enabled, and removes the tokens it got if the server was
// deleted meanwhile.
class MCPServerDetailViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString serverId READ serverId WRITE setServerId NOTIFY serverChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY serverChanged)
    Q_PROPERTY(bool isRemote READ isRemote NOTIFY serverChanged)
    Q_PROPERTY(QString typeLabel READ typeLabel NOTIFY serverChanged)

    Q_PROPERTY(QString name READ name WRITE setName NOTIFY recordChanged)
    Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY recordChanged)
    Q_PROPERTY(QString arguments READ arguments WRITE setArguments NOTIFY recordChanged)
    Q_PROPERTY(QString environmentVars READ environmentVars WRITE setEnvironmentVars NOTIFY recordChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY recordChanged)
    Q_PROPERTY(int transportType READ transportIndex WRITE setTransportIndex NOTIFY recordChanged)
    Q_PROPERTY(QString headers READ headers WRITE setHeaders NOTIFY recordChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY recordChanged)
    Q_PROPERTY(bool oauthEnabled READ oauthEnabled WRITE setOAuthEnabled NOTIFY recordChanged)
    Q_PROPERTY(QString oauthClientId READ oauthClientId WRITE setOAuthClientId NOTIFY recordChanged)
    Q_PROPERTY(QString oauthScopes READ oauthScopes WRITE setOAuthScopes NOTIFY recordChanged)
    Q_PROPERTY(QString oauthAuthServerUrl READ oauthAuthServerUrl WRITE setOAuthAuthServerUrl NOTIFY recordChanged)

    // Secret-looking environment and header values show masked (and the
    // editor is read-only) until revealed; typing reveals the editor.
    Q_PROPERTY(bool environmentHasSecrets READ environmentHasSecrets NOTIFY maskingChanged)
    Q_PROPERTY(bool environmentRevealed READ environmentRevealed WRITE setEnvironmentRevealed NOTIFY maskingChanged)
    Q_PROPERTY(bool environmentMasked READ environmentMasked NOTIFY maskingChanged)
    Q_PROPERTY(QString environmentShown READ environmentShown NOTIFY maskingChanged)
    Q_PROPERTY(bool headersHasSecrets READ headersHasSecrets NOTIFY maskingChanged)
    Q_PROPERTY(bool headersRevealed READ headersRevealed WRITE setHeadersRevealed NOTIFY maskingChanged)
    Q_PROPERTY(bool headersMasked READ headersMasked NOTIFY maskingChanged)
    Q_PROPERTY(QString headersShown READ headersShown NOTIFY maskingChanged)

    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool canReconnect READ canReconnect NOTIFY statusChanged)
    Q_PROPERTY(bool canRefreshTools READ canRefreshTools NOTIFY statusChanged)
    Q_PROPERTY(QVariantList tools READ tools NOTIFY toolsChanged)

    Q_PROPERTY(QString oauthClientSecret READ oauthClientSecret WRITE setOAuthClientSecret NOTIFY oauthChanged)
    Q_PROPERTY(bool oauthIsAuthorized READ oauthIsAuthorized NOTIFY oauthChanged)
    Q_PROPERTY(bool oauthIsAuthorizing READ oauthIsAuthorizing NOTIFY oauthChanged)
    Q_PROPERTY(QString oauthError READ oauthError NOTIFY oauthChanged)
    Q_PROPERTY(QString oauthStatusText READ oauthStatusText NOTIFY oauthChanged)
    Q_PROPERTY(bool oauthShowAdvanced READ oauthShowAdvanced WRITE setOAuthShowAdvanced NOTIFY oauthChanged)

    Q_PROPERTY(QString storeError READ storeError NOTIFY storeErrorChanged)

public:
    explicit MCPServerDetailViewModel(QObject* parent = nullptr);
    ~MCPServerDetailViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);
    ModelStore* store() const;
    MCPManager* manager() const;

    // The record shown, by its id's text; set once per form. For a remote
    // server it starts loading the stored OAuth state.
    QString serverId() const;
    void setServerId(const QString& id);
    bool exists() const { return m_record.has_value(); }
    const std::optional<MCPServerConfig>& record() const { return m_record; }
    bool isRemote() const { return m_record && m_record->serverType == MCPServerType::remote; }
    QString typeLabel() const;

    QString name() const { return m_record ? m_record->name : QString(); }
    void setName(const QString& name);
    QString command() const { return text(&MCPServerConfig::command); }
    void setCommand(const QString& command);
    QString arguments() const { return text(&MCPServerConfig::arguments); }
    void setArguments(const QString& arguments);
    QString environmentVars() const { return text(&MCPServerConfig::environmentVars); }
    void setEnvironmentVars(const QString& text);
    QString url() const { return text(&MCPServerConfig::url); }
    void setUrl(const QString& url);
    // 0 HTTP (also when the record holds none), 1 SSE.
    int transportIndex() const;
    void setTransportIndex(int index);
    QString headers() const { return text(&MCPServerConfig::headers); }
    void setHeaders(const QString& text);
    bool isEnabled() const { return m_record && m_record->isEnabled; }
    void setEnabled(bool enabled);
    bool oauthEnabled() const { return m_record && m_record->oauthEnabled; }
    void setOAuthEnabled(bool enabled);
    QString oauthClientId() const { return text(&MCPServerConfig::oauthClientId); }
    void setOAuthClientId(const QString& id);
    QString oauthScopes() const { return text(&MCPServerConfig::oauthScopes); }
    void setOAuthScopes(const QString& scopes);
    QString oauthAuthServerUrl() const { return text(&MCPServerConfig::oauthAuthServerUrl); }
    void setOAuthAuthServerUrl(const QString& url);

    bool environmentHasSecrets() const;
    bool environmentRevealed() const { return m_environmentRevealed; }
    void setEnvironmentRevealed(bool revealed);
    bool environmentMasked() const { return !m_environmentRevealed && environmentHasSecrets(); }
    QString environmentShown() const;
    bool headersHasSecrets() const;
    bool headersRevealed() const { return m_headersRevealed; }
    void setHeadersRevealed(bool revealed);
    bool headersMasked() const { return !m_headersRevealed && headersHasSecrets(); }
    QString headersShown() const;

    // "disconnected", "connecting", "connected" or "error".
    QString status() const;
    QString statusText() const;
    bool canReconnect() const { return isEnabled(); }
    bool canRefreshTools() const;
    // The manager's tools of this server, by name: {name, description,
    // enabled}; enabled is the record's switch (on without one).
    QVariantList tools() const;
    Q_INVOKABLE void setToolEnabled(const QString& name, bool enabled);

    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void refreshTools();

    QString oauthClientSecret() const { return m_clientSecret; }
    // The user typed in the secret field. Nothing is written until the field
    // is committed (commitOAuthClientSecret: Return, or the focus leaving it;
    // also another server chosen or the form closed): the keychain item
    // follows then (deleted when emptied), and the stored authorization is
    // discarded.
    void setOAuthClientSecret(const QString& secret);
    Q_INVOKABLE void commitOAuthClientSecret();
    bool oauthIsAuthorized() const { return m_authorized; }
    bool oauthIsAuthorizing() const { return m_authorizing; }
    QString oauthError() const { return m_oauthError; }
    // "Authorized", "Not authorized", or why sign-in is off (no keychain).
    QString oauthStatusText() const;
    bool oauthShowAdvanced() const { return m_showAdvanced; }
    void setOAuthShowAdvanced(bool shown);

    // Signs in to the server's URL; nothing when the URL is missing or does
    // not parse. `authorizeFinished` reports the end.
    Q_INVOKABLE void authorize();
    // Forgets the stored tokens and registered client (the client secret
    // stays) and disconnects the server.
    Q_INVOKABLE void revoke();

    QString storeError() const { return m_storeError; }

    // The sign-in every Authorize uses from now on; none: the system browser.
    static void setSignInForTesting(MCPOAuthProvider::SignIn signIn);

signals:
    void appStateChanged();
    void serverChanged();
    void recordChanged();
    void maskingChanged();
    void statusChanged();
    void toolsChanged();
    void oauthChanged();
    void storeErrorChanged();
    // The stored OAuth state (secret, tokens present) has been read.
    void oauthStateLoaded();
    void authorizeFinished(bool authorized);
    // A client-secret write has finished; the keychain holds the last text.
    void clientSecretWritten();

private:
    friend struct AuthorizationRun;

    QString text(std::optional<QString> MCPServerConfig::*field) const;
    void setText(std::optional<QString> MCPServerConfig::*field, const QString& value, bool resetsAuthorization);
    void setStore(ModelStore* store);
    void readRecord();
    void refreshFromStore();
    bool save();
    void setStoreError(const QString& text);
    void loadOAuthState();
    void resetStoredOAuthAuthorization();
    void finishAuthorization(const QUuid& id, std::optional<QString> failure);
    void setSecretWriteFailure(const QString& text);

    StoreBinding m_binding;
    QUuid m_id;
    std::optional<MCPServerConfig> m_record;
    QString m_storeError;
    bool m_environmentRevealed = false;
    bool m_headersRevealed = false;

    QString m_clientSecret;
    bool m_authorized = false;
    bool m_authorizing = false;
    // Why sign-in is off: no Secret Service, or one that did not answer.
    std::optional<MCPOAuthAuthorization> m_keychainTrouble;
    QString m_oauthError;
    bool m_showAdvanced = false;
    // Counts the user's secret edits, so a load that comes back later doesn't
    // overwrite what was typed.
    quint64 m_secretEdits = 0;
    // Typed since the last commit.
    bool m_secretUncommitted = false;
    int m_savesQueued = 0; // saves waiting behind the store's worker
    // Counts resets, revokes and sign-ins, so a token check that comes back
    // after one of them doesn't undo it.
    quint64 m_oauthGeneration = 0;
    bool m_resetRunning = false;
    bool m_resetAgain = false;
    std::shared_ptr<ClientSecretWriter> m_secretWriter;
};
