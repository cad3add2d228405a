/*
 * Lets a settings form edit one stored server. An edit changes the record in memory, announces
 * itself and queues a save; once stored, the configurations are published to the manager. Changes
 * made elsewhere come back through a refresh that is skipped while saves are queued. The OAuth
 * client secret takes another path, through a keychain writer that can outlive the form. Late
 * asynchronous answers are matched against the server id and edit counters, so they do not
 * overwrite newer state. Authorizing waits for the secret writes, signs in, checks that the record
 * still exists and then reconnects.
 */
#include "Features/Settings/MCP/MCPServerDetailViewModel.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPTransportFactory.h"
#include "Features/Settings/MCP/MCPServerForm.h"
#include "Features/Settings/MCP/MCPSettingsActions.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QVariantMap>

static const FeatureLogger detailLog(QStringLiteral("Settings"));

// Writes the client secret as it is typed, one write at a time, so the
// keychain ends with the last text whatever order the keychain's threads
// would finish in. Lives as long as a write is under way, also after its
// form has gone.
class ClientSecretWriter : public QObject {
    Q_OBJECT
public:
    explicit ClientSecretWriter(QString serverID)
        : m_serverID(std::move(serverID))
    {
    }

    // The empty text deletes the item.
    static void write(std::shared_ptr<ClientSecretWriter> self, const QString& secret)
    {
        // Holds only the newest text: while "a" is being written, "ab" and then "abc" leave just
        // "abc" for the next write.
        self->m_pending = secret;
        if (!self->m_running) {
            // Set before run starts, because run may reach its end without suspending and clear
            // the flag itself.
            self->m_running = true;
            // The coroutine keeps its own copy of the shared pointer, so the writer lives until
            // the loop ends even when the caller has let go of it.
            run(self);
        }
    }

    // The stored secret once every queued write has finished.
    static QCoro::Task<std::optional<QString>> readAfterWrites(std::shared_ptr<ClientSecretWriter> self)
    {
        // The idle signal comes only at the end of a run, so waiting for it with no run under way
        // could wait forever.
        if (self->m_running)
            co_await qCoro(self.get(), &ClientSecretWriter::idle);
        QCoro::Task<std::optional<QString>> loading =
            KeychainManager::loadSilently(MCPOAuthProvider::clientSecretKey(self->m_serverID));
        const std::optional<QString> secret = co_await loading;
        co_return secret;
    }

signals:
    // A write ended; `failure` is empty when it succeeded.
    void written(const QString& failure);
    void idle();

private:
    static QCoro::Task<void> run(std::shared_ptr<ClientSecretWriter> self)
    {
        while (self->m_pending) {
            const QString value = *self->m_pending;
            // Emptied before the write starts, so a text that arrives during the wait is seen as
            // new by the loop condition.
            self->m_pending.reset();
            QCoro::Task<std::optional<QString>> saving = MCPOAuthProvider::saveClientSecret(self->m_serverID, value);
            const std::optional<QString> failure = co_await saving;
            // A failed write is reported but does not end the loop; a newer text still gets its
            // turn.
            emit self->written(failure.value_or(QString()));
        }
        // Cleared before the signal, so a listener that calls write from it starts a new run
        // instead of leaving its text pending.
        self->m_running = false;
        emit self->idle();
    }

    QString m_serverID;
    std::optional<QString> m_pending;
    bool m_running = false;
};

namespace {

// One replacement for the sign-in step, shared by all forms in the process. While it is empty, the
// provider's own step stays in place.
MCPOAuthProvider::SignIn& signInOverride()
{
    static MCPOAuthProvider::SignIn signIn;
    return signIn;
}

// Closes the server's connection and opens it again with `config`.
QCoro::Task<void> reconnectServer(QPointer<MCPManager> manager, MCPServerConfig config)
{
    if (!manager)
        co_return;
    QCoro::Task<void> disconnecting = manager->disconnectServer(config.id);
    co_await disconnecting;
    // Tested again because the manager may have been destroyed while the disconnection was
    // awaited.
    if (!manager)
        co_return;
    QCoro::Task<void> connecting = manager->connectServer(config);
    co_await connecting;
}

} // namespace

// One Authorize, from the sign-in to the reconnection; holds what it needs
// itself, so it can finish after its form has gone.
struct AuthorizationRun {
    // The form, manager and store are held weakly: any of them may go during the sign-in, so they
    // are tested again after the waits.
    QPointer<MCPServerDetailViewModel> form;
    QPointer<MCPManager> manager;
    QPointer<ModelStore> store;
    MCPServerConfig server; // as it was when Authorize was clicked
    QUrl url;
    std::shared_ptr<ClientSecretWriter> secretWriter;

    // Takes the job by value, so the coroutine frame owns it across every suspension.
    static QCoro::Task<void> run(AuthorizationRun job)
    {
        const QUuid serverId = job.server.id;
        const QString serverID = RecordIdentity::uuidText(serverId);
        // The keychain's secret, not the field's: the same once the writes
        // of what was typed have finished.
        QCoro::Task<std::optional<QString>> reading = ClientSecretWriter::readAfterWrites(job.secretWriter);
        const std::optional<QString> secret = co_await reading;

        // Collects a failure from either building the provider or signing in, so both are logged
        // and reported in one place below.
        std::optional<QString> failure;
        std::shared_ptr<MCPOAuthProvider> provider;
        try {
            provider = MCPTransportFactory::makeOAuthProvider(job.server, job.url, secret);
        } catch (const llm::oauth::OAuthError& error) {
            failure = error.description();
        }
        if (provider) {
            if (signInOverride())
                provider->setSignIn(signInOverride());
            provider->setInteractiveMode(true);
            try {
                QCoro::Task<void> authorizing = provider->authorize();
                co_await authorizing;
            } catch (const llm::oauth::OAuthError& error) {
                failure = error.description();
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        }
        if (failure) {
            detailLog.info([&] { return QStringLiteral("MCP sign-in failed for server %1").arg(serverID); });
            if (job.form)
                job.form->finishAuthorization(serverId, failure);
            co_return;
        }

        // The server may have been deleted while the browser was open: its
        // new tokens go too.
        std::optional<MCPServerConfig> current;
        bool gone = false;
        if (job.store) {
            StoreError error;
            current = job.store->fetchMCPServerConfig(serverId, &error);
            // No record can mean deleted or unreadable; only a failed read fills in the error
            // text. An unreadable store therefore does not cost the user the new tokens, though
            // without a record the reconnection below is skipped.
            gone = !current && error.description().isEmpty();
        }
        if (gone) {
            QCoro::Task<void> revoking = MCPOAuthProvider::revokeTokens(serverID);
            co_await revoking;
            if (job.form)
                job.form->finishAuthorization(serverId, QStringLiteral("The server was deleted during the sign-in."));
            co_return;
        }
        // Reported before the reconnection, so the form shows the sign-in's success without
        // waiting for the server to answer.
        if (job.form)
            job.form->finishAuthorization(serverId, std::nullopt);
        // Uses the record just fetched, not the copy from the click, so edits stored during the
        // sign-in apply. A server switched off meanwhile keeps its tokens but is not connected.
        if (current && current->isEnabled && job.manager) {
            MCPSettingsActions::publishConfigs(job.manager, job.store);
            QCoro::Task<void> reconnecting = reconnectServer(job.manager, *current);
            co_await reconnecting;
        }
    }
};

MCPServerDetailViewModel::MCPServerDetailViewModel(QObject* parent)
    : QObject(parent)
    , m_binding(this, [this] { readRecord(); })
{
    // Store changes go through the comparing refresh rather than readRecord, so a change that
    // leaves this record alone does not disturb the form.
    m_binding.follow(&ModelStore::mcpServerConfigsChanged, [this] { refreshFromStore(); });
}

MCPServerDetailViewModel::~MCPServerDetailViewModel()
{
    // A secret typed and not yet committed (the form closed with the field
    // still focused) is kept as typed.
    if (m_secretUncommitted && m_secretWriter && !m_id.isNull()) {
        // Has the effects of commitOAuthClientSecret on the keychain without its signals. The
        // writer keeps itself alive, and the token deletion is tied to the application object
        // because this one is going away.
        ClientSecretWriter::write(m_secretWriter, m_clientSecret);
        QCoro::connect(MCPOAuthProvider::revokeTokens(serverId()), QCoreApplication::instance(), [] {});
    }
}

void MCPServerDetailViewModel::setSignInForTesting(MCPOAuthProvider::SignIn signIn)
{
    signInOverride() = std::move(signIn);
}

AppState* MCPServerDetailViewModel::appState() const
{
    return m_binding.appState();
}

ModelStore* MCPServerDetailViewModel::store() const
{
    return m_binding.store();
}

MCPManager* MCPServerDetailViewModel::manager() const
{
    return appState() ? appState()->mcpManager() : nullptr;
}

void MCPServerDetailViewModel::setAppState(AppState* state)
{
    if (appState() == state)
        return;
    // manager() looks through the binding, so the old manager must be disconnected before the
    // binding receives the new state below.
    if (MCPManager* old = manager())
        disconnect(old, nullptr, this, nullptr);
    if (MCPManager* mcp = state ? state->mcpManager() : nullptr) {
        connect(mcp, &MCPManager::connectionStatusChanged, this, [this](const QUuid& id) {
            if (id == m_id)
                emit statusChanged();
        });
        connect(mcp, &MCPManager::serverToolsChanged, this, &MCPServerDetailViewModel::toolsChanged);
        connect(mcp, &MCPManager::serverConfigsChanged, this, &MCPServerDetailViewModel::toolsChanged);
    }
    m_binding.setAppState(state);
    // Emitted after the binding has switched, so listeners that read the status or tools at once
    // get them from the new manager.
    emit statusChanged();
    emit toolsChanged();
    emit appStateChanged();
}

void MCPServerDetailViewModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

QString MCPServerDetailViewModel::serverId() const
{
    return m_id.isNull() ? QString() : RecordIdentity::uuidText(m_id);
}

void MCPServerDetailViewModel::setServerId(const QString& text)
{
    // Text that is not a UUID gives a null id, which leaves the form without a record.
    const QUuid id(text);
    if (id == m_id)
        return;
    // Must run before m_id and the writer change: the secret typed so far belongs to the old
    // server.
    commitOAuthClientSecret();
    m_id = id;
    // A form for another server starts over.
    m_clientSecret.clear();
    m_secretUncommitted = false;
    // Raising both counters outdates loads still on their way, even if the form comes back to the
    // same server. If a load for A started at count 1, then switching to B and back to A makes it
    // 3: the id matches again, but the old secret and status are ignored.
    ++m_secretEdits;
    ++m_oauthGeneration;
    m_authorized = false;
    m_authorizing = false;
    m_keychainTrouble.reset();
    m_oauthError.clear();
    m_showAdvanced = false;
    m_environmentRevealed = false;
    m_headersRevealed = false;
    // The old writer may still be finishing its writes; its failures must not appear on the new
    // server's form.
    if (m_secretWriter)
        disconnect(m_secretWriter.get(), nullptr, this, nullptr);
    m_secretWriter = id.isNull() ? nullptr : std::make_shared<ClientSecretWriter>(RecordIdentity::uuidText(id));
    if (m_secretWriter) {
        connect(m_secretWriter.get(), &ClientSecretWriter::written, this, [this](const QString& failure) {
            if (!failure.isEmpty())
                setSecretWriteFailure(failure);
            emit clientSecretWritten();
        });
    }
    emit oauthChanged();
    readRecord();
    emit statusChanged();
    emit toolsChanged();
    if (isRemote())
        loadOAuthState();
}

QString MCPServerDetailViewModel::typeLabel() const
{
    return m_record ? MCPServerForm::typeLabel(m_record->serverType) : QString();
}

// The member pointer names the field to read, so one reader serves the optional text fields. No
// record and no value both read as empty text.
QString MCPServerDetailViewModel::text(std::optional<QString> MCPServerConfig::*field) const
{
    return m_record ? ((*m_record).*field).value_or(QString()) : QString();
}

// Reads without comparing and announces everything, as a switch to another server needs. A record
// that is not found leaves the form empty.
void MCPServerDetailViewModel::readRecord()
{
    m_record.reset();
    if (store() && !m_id.isNull())
        m_record = store()->fetchMCPServerConfig(m_id);
    emit serverChanged();
    emit recordChanged();
    emit maskingChanged();
    emit statusChanged();
    emit toolsChanged();
}

// Another writer (the tools pane, a second form) changed the record: show
// it, with none of the edit hooks.
void MCPServerDetailViewModel::refreshFromStore()
{
    // Saves still on their way hold newer fields than the store.
    if (!store() || m_id.isNull() || m_savesQueued > 0)
        return;
    // Separates a failed read from a deletion: without it, a passing store error would empty the
    // form.
    StoreError error;
    std::optional<MCPServerConfig> current = store()->fetchMCPServerConfig(m_id, &error);
    if (!current && !error.description().isEmpty())
        return; // a failed read changes nothing shown
    const bool existed = m_record.has_value();
    // Ends here when the stored fields equal those shown, for instance after another server was
    // changed.
    if (current && m_record && current->hasSameFields(*m_record))
        return;
    m_record = current;
    // Announced only when the record appears or vanishes; changed fields are covered by the
    // signals below.
    if (existed != m_record.has_value())
        emit serverChanged();
    emit recordChanged();
    emit maskingChanged();
    emit statusChanged();
    emit toolsChanged();
}

void MCPServerDetailViewModel::setStoreError(const QString& text)
{
    if (m_storeError == text)
        return;
    m_storeError = text;
    emit storeErrorChanged();
}

// True means that the save was queued, not that it succeeded. The outcome arrives later through
// the store error text.
bool MCPServerDetailViewModel::save()
{
    if (!store() || !m_record)
        return false;
    // While the store's worker writes (a large answer), the edit's save
    // waits behind it there instead of holding up the interface; the form
    // keeps what was typed until it is stored.
    auto error = std::make_shared<StoreError>();
    auto saved = std::make_shared<bool>(false);
    // Counts saves on their way: two quick edits make 2, and refreshes stay off until both have
    // ended.
    ++m_savesQueued;
    // The record is copied now, so later edits do not alter this save and the form may go before
    // it runs. The result and error are shared because the writing and the reporting step run at
    // different times.
    store()->writeInOrder([record = *m_record, error, saved](ModelStore& writer) { *saved = writer.save(record, error.get()); },
                          [self = QPointer<MCPServerDetailViewModel>(this), error, saved] {
                              if (!self)
                                  return;
                              // Lowered before the result is looked at, so a failed save does not
                              // block refreshes for good.
                              --self->m_savesQueued;
                              if (!*saved) {
                                  detailLog.warning([&] {
                                      return QStringLiteral("Saving an MCP server failed: %1").arg(error->description());
                                  });
                                  self->setStoreError(error->description());
                                  return;
                              }
                              self->setStoreError(QString());
                              // Published only after a successful save, so a refused edit does not
                              // reach the manager from here.
                              MCPSettingsActions::publishConfigs(self->manager(), self->store());
                          });
    return true;
}

// Common path for the optional text fields: compare, change the record, announce, drop the
// authorization if asked, save. It is asked for the URL, client id, scopes and authorization
// server, as the stored tokens were granted under the old values.
void MCPServerDetailViewModel::setText(std::optional<QString> MCPServerConfig::*field, const QString& value,
                                       bool resetsAuthorization)
{
    if (!m_record)
        return;
    // Empty text is stored as no value, so clearing a field that was never filled counts as no
    // edit.
    const std::optional<QString> stored = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    if ((*m_record).*field == stored)
        return;
    (*m_record).*field = stored;
    emit recordChanged();
    if (field == &MCPServerConfig::environmentVars || field == &MCPServerConfig::headers)
        emit maskingChanged();
    if (resetsAuthorization)
        resetStoredOAuthAuthorization();
    save();
}

void MCPServerDetailViewModel::setName(const QString& name)
{
    if (!m_record || m_record->name == name)
        return;
    m_record->name = name; // no check: empty or repeated names are kept
    emit recordChanged();
    save();
}

void MCPServerDetailViewModel::setCommand(const QString& command)
{
    setText(&MCPServerConfig::command, command, false);
}

void MCPServerDetailViewModel::setArguments(const QString& arguments)
{
    setText(&MCPServerConfig::arguments, arguments, false);
}

void MCPServerDetailViewModel::setEnvironmentVars(const QString& text)
{
    // What the user types is on screen already.
    if (!m_environmentRevealed && text != environmentVars()) {
        m_environmentRevealed = true;
        emit maskingChanged();
    }
    setText(&MCPServerConfig::environmentVars, text, false);
}

void MCPServerDetailViewModel::setUrl(const QString& url)
{
    setText(&MCPServerConfig::url, url, true);
}

int MCPServerDetailViewModel::transportIndex() const
{
    return m_record && m_record->transportType == MCPTransportType::sse ? 1 : 0;
}

void MCPServerDetailViewModel::setTransportIndex(int index)
{
    if (!m_record)
        return;
    const MCPTransportType type = index == 1 ? MCPTransportType::sse : MCPTransportType::http;
    if (m_record->transportType == type)
        return;
    m_record->transportType = type;
    emit recordChanged();
    save();
}

void MCPServerDetailViewModel::setHeaders(const QString& text)
{
    if (!m_headersRevealed && text != headers()) {
        m_headersRevealed = true;
        emit maskingChanged();
    }
    setText(&MCPServerConfig::headers, text, false);
}

void MCPServerDetailViewModel::setEnabled(bool enabled)
{
    if (!m_record || m_record->isEnabled == enabled)
        return;
    m_record->isEnabled = enabled;
    emit recordChanged();
    emit statusChanged(); // "Reconnect" follows the switch
    save();
    MCPManager* mcp = manager();
    if (!mcp)
        return;
    // Connects with the record in memory, which already carries the new switch, so it does not
    // wait for the save queued above. The manager is the context for the result, so closing the
    // form does not matter.
    if (enabled)
        QCoro::connect(mcp->connectServer(*m_record), mcp, [] {});
    else
        QCoro::connect(mcp->disconnectServer(m_id), mcp, [] {});
}

void MCPServerDetailViewModel::setOAuthEnabled(bool enabled)
{
    if (!m_record || m_record->oauthEnabled == enabled)
        return;
    m_record->oauthEnabled = enabled;
    emit recordChanged();
    save();
}

void MCPServerDetailViewModel::setOAuthClientId(const QString& id)
{
    setText(&MCPServerConfig::oauthClientId, id, true);
}

void MCPServerDetailViewModel::setOAuthScopes(const QString& scopes)
{
    setText(&MCPServerConfig::oauthScopes, scopes, true);
}

void MCPServerDetailViewModel::setOAuthAuthServerUrl(const QString& url)
{
    setText(&MCPServerConfig::oauthAuthServerUrl, url, true);
}

bool MCPServerDetailViewModel::environmentHasSecrets() const
{
    return MCPServerForm::environmentHasSecrets(environmentVars());
}

void MCPServerDetailViewModel::setEnvironmentRevealed(bool revealed)
{
    if (m_environmentRevealed == revealed)
        return;
    m_environmentRevealed = revealed;
    emit maskingChanged();
}

QString MCPServerDetailViewModel::environmentShown() const
{
    // Only the returned text is masked; the record keeps the full values.
    return environmentMasked() ? MCPServerForm::maskEnvironment(environmentVars()) : environmentVars();
}

bool MCPServerDetailViewModel::headersHasSecrets() const
{
    return MCPServerForm::headersHasSecrets(headers());
}

void MCPServerDetailViewModel::setHeadersRevealed(bool revealed)
{
    if (m_headersRevealed == revealed)
        return;
    m_headersRevealed = revealed;
    emit maskingChanged();
}

QString MCPServerDetailViewModel::headersShown() const
{
    return headersMasked() ? MCPServerForm::maskHeaders(headers()) : headers();
}

QString MCPServerDetailViewModel::status() const
{
    const MCPManager* mcp = manager();
    // No manager or no server is passed on as an absent status, which the form helper turns into a
    // key as well.
    return MCPServerForm::statusKey(mcp && !m_id.isNull() ? mcp->connectionStatus(m_id) : std::nullopt);
}

QString MCPServerDetailViewModel::statusText() const
{
    const MCPManager* mcp = manager();
    return MCPServerForm::statusText(mcp && !m_id.isNull() ? mcp->connectionStatus(m_id) : std::nullopt);
}

bool MCPServerDetailViewModel::canRefreshTools() const
{
    const MCPManager* mcp = manager();
    const std::optional<MCPConnectionStatus> current = mcp && !m_id.isNull() ? mcp->connectionStatus(m_id) : std::nullopt;
    return current && current->isConnected();
}

QVariantList MCPServerDetailViewModel::tools() const
{
    const MCPManager* mcp = manager();
    if (!mcp || !m_record)
        return {};
    // Tools without a stored switch count as on. With only "search" stored as off, a server
    // offering "search" and "fetch" lists them as off and on.
    const QMap<QString, bool> switches = m_record->toolStates();
    QVariantList list;
    for (const MCPManager::ServerTool& tool : mcp->tools(m_id)) {
        list.append(QVariantMap{{QStringLiteral("name"), tool.name},
                                {QStringLiteral("description"), tool.description.value_or(QString())},
                                {QStringLiteral("enabled"), switches.value(tool.name, true)}});
    }
    return list;
}

void MCPServerDetailViewModel::setToolEnabled(const QString& name, bool enabled)
{
    if (!m_record)
        return;
    QMap<QString, bool> switches = m_record->toolStates();
    // The contains test matters for a first explicit "on": the tool already reads as on by
    // default, yet the choice is still recorded.
    if (switches.contains(name) && switches.value(name) == enabled)
        return;
    switches.insert(name, enabled); // an explicit on or off; never removed
    m_record->setToolStates(switches);
    emit toolsChanged();
    save();
}

void MCPServerDetailViewModel::reconnect()
{
    MCPManager* mcp = manager();
    if (!mcp || !m_record || !m_record->isEnabled)
        return;
    MCPSettingsActions::publishConfigs(mcp, store());
    // The coroutine takes its own copy of the record, so edits made while it disconnects do not
    // change what it connects with.
    QCoro::connect(reconnectServer(mcp, *m_record), mcp, [] {});
}

void MCPServerDetailViewModel::refreshTools()
{
    MCPManager* mcp = manager();
    if (!mcp || m_id.isNull())
        return;
    QCoro::connect(mcp->refreshTools(m_id), mcp, [] {});
}

QString MCPServerDetailViewModel::oauthStatusText() const
{
    // Keychain trouble is named only while the form does not count as authorized.
    if (m_keychainTrouble && !m_authorized)
        return MCPOAuthProvider::statusText(*m_keychainTrouble);
    return MCPOAuthProvider::statusText(m_authorized ? MCPOAuthAuthorization::authorized
                                                     : MCPOAuthAuthorization::notAuthorized);
}

void MCPServerDetailViewModel::setOAuthShowAdvanced(bool shown)
{
    if (m_showAdvanced == shown)
        return;
    m_showAdvanced = shown;
    emit oauthChanged();
}

void MCPServerDetailViewModel::loadOAuthState()
{
    const QString serverID = serverId();
    // The two counters guard different results. Typing a secret during the load raises only
    // m_secretEdits, so the typed text stays while the loaded status is still applied; a reset
    // raises m_oauthGeneration, so the loaded status is dropped.
    const quint64 edits = m_secretEdits;
    const quint64 generation = m_oauthGeneration;
    const QUuid id = m_id;
    // Captures nothing and takes the id as a parameter: the lambda object is gone when this method
    // returns, while parameters live on in the coroutine frame.
    auto load = [](QString serverID) -> QCoro::Task<std::pair<std::optional<QString>, MCPOAuthAuthorization>> {
        QCoro::Task<std::optional<QString>> loading =
            KeychainManager::loadSilently(MCPOAuthProvider::clientSecretKey(serverID));
        const std::optional<QString> secret = co_await loading;
        QCoro::Task<MCPOAuthAuthorization> checking = MCPOAuthProvider::authorizationStatus(serverID);
        const MCPOAuthAuthorization status = co_await checking;
        co_return std::make_pair(secret, status);
    };
    QCoro::connect(load(serverID), this,
                   [this, edits, generation, id](const std::pair<std::optional<QString>, MCPOAuthAuthorization>& loaded) {
                       if (id != m_id)
                           return;
                       // Showing what is stored is no edit: nothing is written.
                       if (edits == m_secretEdits)
                           m_clientSecret = loaded.first.value_or(QString());
                       if (generation == m_oauthGeneration) {
                           m_authorized = loaded.second == MCPOAuthAuthorization::authorized;
                           m_keychainTrouble.reset();
                           // Both keychain results leave the form not authorized, but are
                           // remembered so that the status text can name the trouble.
                           if (loaded.second == MCPOAuthAuthorization::keychainUnavailable
                               || loaded.second == MCPOAuthAuthorization::keychainNotAnswering)
                               m_keychainTrouble = loaded.second;
                       }
                       emit oauthChanged();
                       // Emitted even when both results were outdated, as long as the server is
                       // still the same.
                       emit oauthStateLoaded();
                   });
}

void MCPServerDetailViewModel::setOAuthClientSecret(const QString& secret)
{
    if (m_clientSecret == secret || m_id.isNull())
        return;
    m_clientSecret = secret;
    ++m_secretEdits;
    // Written when the field is committed, not per keystroke: a keystroke
    // that makes the keychain ask for its password would send the rest of
    // the typing into that prompt.
    m_secretUncommitted = true;
    emit oauthChanged();
}

void MCPServerDetailViewModel::commitOAuthClientSecret()
{
    if (!m_secretUncommitted || m_id.isNull() || !m_secretWriter)
        return;
    // Cleared first, so a second commit without new typing, such as from authorize() or a server
    // switch, does nothing.
    m_secretUncommitted = false;
    ClientSecretWriter::write(m_secretWriter, m_clientSecret);
    // Tokens obtained with the previous secret are dropped together with it.
    resetStoredOAuthAuthorization();
}

void MCPServerDetailViewModel::setSecretWriteFailure(const QString& text)
{
    if (m_oauthError == text)
        return;
    m_oauthError = text;
    emit oauthChanged();
}

void MCPServerDetailViewModel::resetStoredOAuthAuthorization()
{
    if (m_id.isNull())
        return;
    // Keeps a status load that began before the reset from marking the form as authorized again.
    ++m_oauthGeneration;
    m_authorized = false;
    m_oauthError.clear();
    emit oauthChanged();
    // Deleting twice deletes nothing more: keystrokes during a reset share
    // one more round after it.
    if (m_resetRunning) {
        m_resetAgain = true;
        return;
    }
    m_resetRunning = true;
    auto run = [](QPointer<MCPServerDetailViewModel> self, QString serverID) -> QCoro::Task<void> {
        do {
            // Cleared before the deletion, so a request that comes in during the wait is noticed
            // by the loop condition.
            if (self)
                self->m_resetAgain = false;
            QCoro::Task<void> revoking = MCPOAuthProvider::revokeTokens(serverID);
            co_await revoking;
        } while (self && self->m_resetAgain);
        if (self)
            self->m_resetRunning = false;
    };
    QCoro::connect(run(this, serverId()), this, [] {});
}

void MCPServerDetailViewModel::authorize()
{
    if (!m_record || m_authorizing)
        return;
    // The sign-in uses the secret as typed.
    commitOAuthClientSecret();
    const QString address = m_record->url.value_or(QString());
    if (address.isEmpty())
        return;
    const QUrl parsed(address, QUrl::StrictMode);
    // The scheme needs its own test: "localhost" alone parses as a valid relative URL without one.
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return;
    // Set before the run starts, because a run that fails at once calls finishAuthorization, which
    // clears it.
    m_authorizing = true;
    m_oauthError.clear();
    emit oauthChanged();
    // Copies the record, manager, store and writer as they are now, so switching the form to
    // another server does not redirect the sign-in.
    AuthorizationRun run{this, manager(), store(), *m_record, parsed, m_secretWriter};
    QCoro::connect(AuthorizationRun::run(std::move(run)), this, [] {});
}

void MCPServerDetailViewModel::finishAuthorization(const QUuid& id, std::optional<QString> failure)
{
    // A result for a server no longer shown changes nothing here; setServerId has already cleared
    // the authorizing flag.
    if (id != m_id)
        return;
    m_authorizing = false;
    // Outdates a status load begun before the sign-in ended, which could still report the older
    // state.
    ++m_oauthGeneration;
    if (failure) {
        m_oauthError = *failure;
    } else {
        m_authorized = true;
        m_keychainTrouble.reset();
    }
    emit oauthChanged();
    emit authorizeFinished(!failure);
}

void MCPServerDetailViewModel::revoke()
{
    if (m_id.isNull())
        return;
    ++m_oauthGeneration;
    m_authorized = false;
    emit oauthChanged();
    // The connection goes first: a live one could store refreshed tokens
    // again after they were deleted.
    auto run = [](QPointer<MCPManager> manager, QPointer<ModelStore> store, QUuid id) -> QCoro::Task<void> {
        // Without a manager there is no connection to close, and the tokens are still deleted.
        if (manager) {
            MCPSettingsActions::publishConfigs(manager, store);
            QCoro::Task<void> disconnecting = manager->disconnectServer(id);
            co_await disconnecting;
        }
        QCoro::Task<void> revoking = MCPOAuthProvider::revokeTokens(RecordIdentity::uuidText(id));
        co_await revoking;
    };
    // The id is copied into the coroutine, so the deletion still targets this server if the form
    // switches meanwhile.
    QCoro::connect(run(manager(), store(), m_id), this, [] {});
}

#include "MCPServerDetailViewModel.moc"
