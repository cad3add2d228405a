// The MCP pane's and the Tools pane's view models against a real store file,
// the test session's Secret Service, real MCP servers (our test server and
// server-everything over stdio, the loopback OAuth server of tests/mcp/peer)
// and the loopback LLM server for what the next chat offers.
#include "Core/KeychainManager.h"
#include "Core/SharedChatSession.h"
#include "Features/AppServices.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/Settings/MCP/AddMCPServerViewModel.h"
#include "Features/Settings/MCP/MCPServerDetailViewModel.h"
#include "Features/Settings/MCP/MCPServerForm.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"
#include "Features/Settings/Tools/SystemToolsViewModel.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "FakeLlmServer.h"
#include "McpTestSupport.h"
#include "NodePeer.h"
#include "SettingsTestSupport.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTimer>

#include <csignal>

using namespace settingstest;
using mcptest::NodePeer;

namespace {

// A remote server's stored tokens as the OAuth client keeps them.
const QString kStoredTokens =
    QStringLiteral(R"({"savedAt":700000000,"tokens":{"access_token":"at-stored","token_type":"Bearer"}})");
// Tests put these texts into the keychain as they stand and later compare the bytes, so even a
// rewrite with the same meaning but another key order would show.
const QString kStoredClient = QStringLiteral(R"({"client_id":"registered-client"})");

// Waits the full time, since the condition cannot become true, while events go on being handled.
// It is used before checking that something did not happen, to give a late write or update the
// chance to show itself.
void settle(int ms)
{
    waitUntil([] { return false; }, ms);
}

// Each test gets an AppState with the real services over a temporary store and config file.
// Records go into the store through seedServer or the add sheet, view models are attached to the
// AppState, and results are read back from the store, the manager and the keychain. View models
// are locals of a test, so they are gone before TearDown releases the AppState.
class MCPPaneTest : public PaneTest {
protected:
    void SetUp() override
    {
        PaneTest::SetUp();
        // A skip or fatal failure in the base SetUp merely returns from that function. Without
        // this check the services would be built on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The config file holds the system tools' switches.
        // CategoryCardsCountTheirToolsAndTheirSwitchesPersist opens the same path with a second
        // manager to read them back.
        appState = std::make_unique<AppState>(AppServices::make(home.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        // Shorter than the 30 seconds connected() waits by default, so a stuck server can run into
        // the manager's limit while the test is still watching.
        appState->mcpManager()->setTimeLimit(std::chrono::seconds(20));
    }

    void TearDown() override
    {
        // The sign-in replacement is static and would otherwise carry over into the next test.
        // Passing an empty function removes it.
        MCPServerDetailViewModel::setSignInForTesting({});
        appState.reset(); // ends every server's processes
        PaneTest::TearDown();
    }

    MCPManager* manager() const { return appState->mcpManager(); }

    // Every keychain item of a server is removed after the test.
    void trackServer(const QUuid& id)
    {
        // A server can own three keychain items: its tokens, its registered client and its client
        // secret. All three names are noted whether or not the test creates them.
        const QString text = RecordIdentity::uuidText(id);
        accounts << MCPOAuthProvider::tokensKey(text) << MCPOAuthProvider::clientInfoKey(text)
                 << MCPOAuthProvider::clientSecretKey(text);
    }

    // Writes to the store directly and does not tell the manager. A test that connects through the
    // manager passes the record to setServerConfigs itself.
    MCPServerConfig seedServer(MCPServerConfig record)
    {
        EXPECT_TRUE(store->save(record));
        trackServer(record.id);
        return record;
    }

    // Blocks until the keychain has answered, so the item is there when the next line runs. save()
    // returns an error or nothing, and nothing means success.
    void keep(const QString& account, const QString& value)
    {
        EXPECT_EQ(QCoro::waitFor(KeychainManager::save(account, value)), std::nullopt);
    }
    static QString tokens(const QUuid& id) { return MCPOAuthProvider::tokensKey(RecordIdentity::uuidText(id)); }
    static QString client(const QUuid& id) { return MCPOAuthProvider::clientInfoKey(RecordIdentity::uuidText(id)); }
    static QString secret(const QUuid& id) { return MCPOAuthProvider::clientSecretKey(RecordIdentity::uuidText(id)); }

    // A fresh list model over the shared AppState, which stands for opening the pane anew.
    std::unique_ptr<MCPServersViewModel> pane()
    {
        auto made = std::make_unique<MCPServersViewModel>();
        made->setAppState(appState.get());
        return made;
    }

    // Adds through the sheet as a user would.
    std::optional<QUuid> addThroughSheet(MCPServersViewModel& servers, const QString& name, MCPServerType type,
                                         const QString& commandOrUrl, const QString& arguments = {})
    {
        AddMCPServerViewModel sheet;
        sheet.setServers(&servers);
        sheet.setName(name);
        sheet.setServerType(type);
        if (type == MCPServerType::local) {
            sheet.setCommand(commandOrUrl);
            sheet.setArguments(arguments);
        } else {
            sheet.setUrl(commandOrUrl);
        }
        EXPECT_TRUE(sheet.isValid());
        // The spy must exist before add(), because the signal is emitted during the call and the
        // count is read right after it. No signal means that the sheet refused, and the caller
        // gets nullopt.
        QSignalSpy added(&sheet, &AddMCPServerViewModel::added);
        sheet.add();
        if (added.count() != 1)
            return std::nullopt;
        // The signal carries the new id as text. The server is tracked at once so that its
        // keychain items are cleaned up even if the test fails later.
        const QUuid id(added.at(0).at(0).toString());
        trackServer(id);
        return id;
    }

    // A detail form for `id` whose stored OAuth state (remote servers) has
    // been read.
    std::unique_ptr<MCPServerDetailViewModel> detailFor(const QUuid& id)
    {
        // The spy is connected before the form learns its server, so a signal sent early is not
        // missed.
        auto detail = std::make_unique<MCPServerDetailViewModel>();
        QSignalSpy loaded(detail.get(), &MCPServerDetailViewModel::oauthStateLoaded);
        detail->setAppState(appState.get());
        detail->setServerId(RecordIdentity::uuidText(id));
        // Only a remote server has OAuth state to read. Without this wait a test could look at the
        // authorization before the keychain has answered.
        if (detail->isRemote()) {
            EXPECT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        }
        return detail;
    }

    // With a timeout of 0 this is a check of the present state rather than a wait, which lets it
    // be used inside another waitUntil condition.
    bool connected(const QUuid& id, int timeoutMs = 30'000) const
    {
        return waitUntil([&] { return manager()->connectionStatus(id) == MCPConnectionStatus::connected(); }, timeoutMs);
    }

    QString statusText(const QUuid& id) const
    {
        return MCPServerForm::statusText(manager()->connectionStatus(id));
    }

    // Keeps the order of the form's list, because one test compares it with a sorted copy.
    QStringList toolNames(const MCPServerDetailViewModel& detail) const
    {
        QStringList names;
        for (const QVariant& tool : detail.tools())
            names << tool.toMap().value(QStringLiteral("name")).toString();
        return names;
    }

    // Each option is put in single quotes, so a temporary path containing a space still reaches
    // the server as one argument.
    static MCPServerConfig testServer(const QString& name, const QStringList& options = {})
    {
        QStringList quoted;
        for (const QString& option : options)
            quoted << QLatin1Char('\'') + option + QLatin1Char('\'');
        return MCPServerConfig(name, MCPServerType::local, mcptest::testServer(), quoted.join(QLatin1Char(' ')));
    }

    // Calls one of the manager's offered tools; its text.
    QString call(const QString& tool, const QJsonObject& arguments)
    {
        // value() gives an empty Tool when the name is not offered, and its execute is then unset.
        // The fixed text returned for that keeps a missing tool apart from one that answered with
        // nothing.
        const llm::Tool offered = manager()->activeTools(std::nullopt).value(tool);
        if (!offered.execute)
            return QStringLiteral("(not offered)");
        return mcptest::await(offered.execute(arguments, llm::ToolCallContext{QStringLiteral("c"), {}})).toString();
    }

    // Reset in TearDown rather than left to the destructor, so that server processes end before
    // the base class cleans up.
    std::unique_ptr<AppState> appState;
};

// --- The add form ------------------------------------------------------------

TEST_F(MCPPaneTest, TheAddFormRefusesRepeatedNamesAndURLsAsTyped)
{
    // These records exist only in this list. The checks are plain functions of their arguments, so
    // nothing needs to be saved or connected.
    QList<MCPServerConfig> existing;
    existing << MCPServerConfig(QStringLiteral("Everything"), MCPServerType::local, QStringLiteral("npx"));
    existing << MCPServerConfig(QStringLiteral(" Spaced "), MCPServerType::local, QStringLiteral("npx"));
    existing << MCPServerConfig(QStringLiteral("Remote"), MCPServerType::remote, std::nullopt, std::nullopt,
                                QStringLiteral("https://Example.com/mcp"), MCPTransportType::http);
    // A local record that still carries an address.
    MCPServerConfig leftover(QStringLiteral("Leftover"), MCPServerType::local, QStringLiteral("x"));
    leftover.url = QStringLiteral("http://local.example/mcp");
    existing << leftover;

    // duplicate is the expected answer for typing this name, type and URL while the records above
    // exist.
    struct Case {
        const char* what;
        QString name;
        MCPServerType type;
        QString url;
        bool duplicate;
    };
    // The typed name loses surrounding spaces and tabs and is compared without regard to case; the
    // stored name is compared with its spaces. So typed " Spaced " becomes "Spaced" and does not
    // equal the stored " Spaced ", while "  Everything\t" does equal "Everything". A line break is
    // not trimmed.
    const Case cases[] = {
        {"other letter case", "everything", MCPServerType::local, {}, true},
        {"spaces and tabs around the typed name", "  Everything\t", MCPServerType::local, {}, true},
        {"a no-break space around it", QStringLiteral("\u00A0Everything"), MCPServerType::local, {}, true},
        {"a line break stays", "Everything\n", MCPServerType::local, {}, false},
        {"a stored name keeps its spaces", "Spaced", MCPServerType::local, {}, false},
        {"typed spaces go, stored ones stay", " Spaced ", MCPServerType::local, {}, false},
        {"a URL in another case, with spaces", "New", MCPServerType::remote, " HTTPS://EXAMPLE.com/mcp ", true},
        {"a URL counts only for a remote server", "New", MCPServerType::local, "https://example.com/mcp", false},
        {"a local record's URL counts too", "New", MCPServerType::remote, "http://LOCAL.example/mcp", true},
        {"no URL typed", "New", MCPServerType::remote, "", false},
        {"a new name", "Another", MCPServerType::local, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MCPServerForm::isDuplicate(c.name, c.url, c.type, existing), c.duplicate) << c.what;

    // Only empty text is missing; spaces are content.
    EXPECT_TRUE(MCPServerForm::isValid(QStringLiteral("   "), QStringLiteral("cmd"), {}, MCPServerType::local, existing));
    // An empty name fails although three spaces passed above: validity tests for empty text before
    // any trimming, while the duplicate check compares the trimmed name.
    EXPECT_FALSE(MCPServerForm::isValid({}, QStringLiteral("cmd"), {}, MCPServerType::local, existing));
    EXPECT_FALSE(MCPServerForm::isValid(QStringLiteral("A"), {}, QStringLiteral("https://a.example/mcp"),
                                        MCPServerType::local, existing));
    // The type decides which field is required. The same name and URL without a command are
    // refused as a local server and accepted as a remote one.
    EXPECT_TRUE(MCPServerForm::isValid(QStringLiteral("A"), {}, QStringLiteral("https://a.example/mcp"),
                                       MCPServerType::remote, existing));
    EXPECT_FALSE(MCPServerForm::isValid(QStringLiteral("everything"), QStringLiteral("cmd"), {}, MCPServerType::local,
                                        existing));
    // A name of spaces repeats a stored empty name.
    existing << MCPServerConfig(QString(), MCPServerType::local, QStringLiteral("x"));
    EXPECT_TRUE(MCPServerForm::isDuplicate(QStringLiteral("   "), {}, MCPServerType::local, existing));
}

TEST_F(MCPPaneTest, TheAddFormStoresOnlyTheChosenTypesFieldsAsTyped)
{
    auto servers = pane();
    AddMCPServerViewModel sheet;
    sheet.setServers(servers.get());
    // An untouched form is not ready to add, but it is no duplicate either, so the user is not
    // told of a clash before typing.
    EXPECT_FALSE(sheet.isValid());
    EXPECT_FALSE(sheet.isDuplicate());

    // Typed as remote first, then switched to local: no URL or transport.
    sheet.setName(QStringLiteral(" Files "));
    sheet.setServerType(MCPServerType::remote);
    sheet.setUrl(QStringLiteral("https://files.example/mcp"));
    sheet.setTransportIndex(1);
    sheet.setServerType(MCPServerType::local);
    // The URL typed while the form was remote does not count once the type is local; the command
    // is what is missing now.
    EXPECT_FALSE(sheet.isValid());
    sheet.setCommand(QStringLiteral("/bin/false "));
    sheet.setArguments(QStringLiteral("  "));
    ASSERT_TRUE(sheet.isValid());
    QSignalSpy added(&sheet, &AddMCPServerViewModel::added);
    // One second of slack leaves room for a creation time that is stored less precisely than the
    // clock read here.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    sheet.add();
    ASSERT_EQ(added.count(), 1);
    const QUuid id(added.at(0).at(0).toString());
    trackServer(id);

    // Read back from the store and not from the sheet, because the rule is about what is saved:
    // the spaces around the name, the one after the command and the arguments made of spaces all
    // survive.
    const std::optional<MCPServerConfig> local = store->fetchMCPServerConfig(id);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->name, QStringLiteral(" Files "));
    EXPECT_EQ(local->serverType, MCPServerType::local);
    EXPECT_EQ(local->command, QStringLiteral("/bin/false "));
    EXPECT_EQ(local->arguments, QStringLiteral("  "));
    // The URL and transport chosen earlier are dropped as unset fields, not saved as empty text,
    // so nothing of the abandoned remote entry stays in the local record.
    EXPECT_EQ(local->url, std::nullopt);
    EXPECT_EQ(local->transportType, std::nullopt);
    EXPECT_TRUE(local->isEnabled);
    EXPECT_FALSE(local->oauthEnabled);
    EXPECT_EQ(local->environmentVars, std::nullopt);
    EXPECT_EQ(local->headers, std::nullopt);
    EXPECT_EQ(local->toolStatesData, std::nullopt);
    EXPECT_GE(local->createdAt, before);
    // Adding also selects the new server in the list, so its form opens without another step.
    EXPECT_EQ(servers->selectedServerId(), RecordIdentity::uuidText(id));

    // The other way round: no command or arguments; empty arguments are none.
    EXPECT_EQ(MCPServerForm::buildRecord(QStringLiteral("R"), MCPServerType::remote, QStringLiteral("npx"),
                                         QStringLiteral("x"), QStringLiteral("https://r.example/sse"),
                                         MCPTransportType::sse)
                  .command,
              std::nullopt);
    // Empty arguments become nullopt and the chosen transport is kept. The call above shows that a
    // command typed before switching to remote is dropped.
    const MCPServerConfig remote = MCPServerForm::buildRecord(QStringLiteral("R"), MCPServerType::remote, {}, {},
                                                              QStringLiteral("https://r.example/sse"), MCPTransportType::sse);
    EXPECT_EQ(remote.arguments, std::nullopt);
    EXPECT_EQ(remote.transportType, MCPTransportType::sse);
    EXPECT_EQ(MCPServerForm::buildRecord(QStringLiteral("L"), MCPServerType::local, QStringLiteral("c"), {}, {},
                                         MCPTransportType::http)
                  .arguments,
              std::nullopt);

    // The stored server now counts against the next one, with its spaces:
    // the typed name is trimmed, the stored one is not.
    AddMCPServerViewModel next;
    next.setServers(servers.get());
    next.setCommand(QStringLiteral("x"));
    // The stored name is " Files ". Typed "files" differs from it by the spaces, and typed " FILES
    // " is trimmed to "FILES" first, so neither counts as a repeat.
    next.setName(QStringLiteral("files"));
    EXPECT_FALSE(next.isDuplicate());
    next.setName(QStringLiteral(" FILES "));
    EXPECT_FALSE(next.isDuplicate());
    MCPServerConfig plain(QStringLiteral("Plain"), MCPServerType::local, QStringLiteral("x"));
    // Only the name matters for this check and the command names no real program, so the record is
    // switched off.
    plain.isEnabled = false;
    ASSERT_TRUE(servers->addServer(plain));
    trackServer(plain.id);
    next.setName(QStringLiteral("plain "));
    // Typed "plain " is trimmed to "plain", which equals the stored "Plain" without regard to
    // case. The command is filled in, so the repeated name alone makes the form invalid.
    EXPECT_TRUE(next.isDuplicate());
    EXPECT_FALSE(next.isValid());
}

// --- Secret-looking values in the form ----------------------------------------

TEST(MCPServerFormMasking, SecretLookingValuesAreHiddenWholeAndOtherLinesStayAsWritten)
{
    // Taken from the form's own constant, so a change of the mask's wording does not break the
    // cases.
    const QString mask = MCPServerForm::maskText.toString();
    // headers chooses between the two formats: environment lines are NAME=value, header lines are
    // Name: value.
    struct Case {
        const char* what;
        QString text;
        bool headers;
        QString shown;
    };
    // The line is split at its first separator and the rest is hidden whole: DB_PASSWORD=a=b=c
    // shows no part of a=b=c. For environment lines the name decides; a header can also be hidden
    // for its value, as with the Basic credential under X-Upstream. The name, the separator and
    // the other lines stay, so the text can still be recognised.
    const Case cases[] = {
        {"a token by its name", "API_TOKEN=abc123", false, "API_TOKEN=" + mask},
        {"a plain variable", "PATH=/usr/bin", false, "PATH=/usr/bin"},
        {"a value holding the separator", "DB_PASSWORD=a=b=c", false, "DB_PASSWORD=" + mask},
        {"lower-case names", "github_pat_key=x", false, "github_pat_key=" + mask},
        {"an empty value hides nothing", "SECRET_KEY=", false, "SECRET_KEY="},
        {"no separator", "JUST_A_LINE", false, "JUST_A_LINE"},
        {"several lines, only one secret", "A=1\nSESSION_ID=s\nB=2", false, "A=1\nSESSION_ID=" + mask + "\nB=2"},
        {"an authorization header", "Authorization: Bearer t0k3n", true, "Authorization: " + mask},
        {"a credential under any header name", "X-Upstream: Basic dXNlcjpwYXNz", true, "X-Upstream: " + mask},
        {"an ordinary header", "Accept: text/event-stream", true, "Accept: text/event-stream"},
        {"a header URL keeps its colons", "X-Origin: https://a.example:8443", true, "X-Origin: https://a.example:8443"},
    };
    for (const Case& c : cases) {
        const QString shown = c.headers ? MCPServerForm::maskHeaders(c.text) : MCPServerForm::maskEnvironment(c.text);
        EXPECT_EQ(shown, c.shown) << c.what;
        const bool secret = c.headers ? MCPServerForm::headersHasSecrets(c.text)
                                      : MCPServerForm::environmentHasSecrets(c.text);
        // The secret check must agree with the masking: it is true exactly when masking changed
        // the text. SECRET_KEY= therefore counts as holding no secret, as there is nothing to
        // hide.
        EXPECT_EQ(secret, c.shown != c.text) << c.what;
    }
    // The mask tells nothing of the value's length.
    EXPECT_EQ(MCPServerForm::maskEnvironment(QStringLiteral("TOKEN=a")),
              MCPServerForm::maskEnvironment(QStringLiteral("TOKEN=") + QString(200, QLatin1Char('z'))));
}

TEST_F(MCPPaneTest, AMaskedEditorNeverWritesItsMaskIntoTheRecord)
{
    MCPServerConfig record(QStringLiteral("Masked"), MCPServerType::remote, std::nullopt, std::nullopt,
                           QStringLiteral("https://mcp.example/mcp"), MCPTransportType::http);
    // One ordinary line and one secret line, so the test can tell a masked text from one that is
    // hidden altogether.
    record.headers = QStringLiteral("Accept: */*\nAuthorization: Bearer real-token");
    seedServer(record);

    auto detail = detailFor(record.id);
    EXPECT_TRUE(detail->headersMasked());
    EXPECT_FALSE(detail->headersShown().contains(QStringLiteral("real-token")));
    EXPECT_TRUE(detail->headersShown().startsWith(QStringLiteral("Accept: */*\n")));
    // Other edits while the mask shows keep the stored secret.
    detail->setName(QStringLiteral("Masked, renamed"));
    // Renaming saves the record while the form displays the mask. The headers must come from the
    // stored value then; taking them from the displayed text would replace the token with the
    // mask.
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->headers, record.headers);

    // Once revealed, the editor shows the stored text itself, so what is typed from here on builds
    // on the real headers.
    detail->setHeadersRevealed(true);
    EXPECT_EQ(detail->headersShown(), *record.headers);
    const QString edited = *record.headers + QStringLiteral("\nX-Trace: on");
    detail->setHeaders(edited);
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->headers, edited);

    // A new form (another selection and back) starts masked again.
    detail = detailFor(record.id);
    // headersShown() is what the user sees, and headers() is the real text behind it. The new form
    // masks the first while the second already has the edit.
    EXPECT_TRUE(detail->headersMasked());
    EXPECT_EQ(detail->headers(), edited);
}

// --- The pane and the detail form ----------------------------------------

TEST_F(MCPPaneTest, AnAddedLocalServerIsSelectedAndConnectsWithItsTools)
{
    // The macro provides script, the path of the reference server, which is put in quotes in the
    // arguments below so that a space in it does no harm.
    KELM_REQUIRE_REFERENCE_SERVER(script);
    auto servers = pane();
    EXPECT_EQ(servers->count(), 0);
    // There is no selection yet, so there is nothing the delete button could act on.
    EXPECT_FALSE(servers->canDelete());

    const std::optional<QUuid> id = addThroughSheet(*servers, QStringLiteral("Everything"), MCPServerType::local,
                                                    QStringLiteral("node"), QStringLiteral("'%1' stdio").arg(script));
    ASSERT_TRUE(id);
    EXPECT_EQ(servers->selectedServerId(), RecordIdentity::uuidText(*id));
    // The manager was handed the stored list, the new server at its end.
    ASSERT_FALSE(manager()->serverConfigs().isEmpty());
    EXPECT_EQ(manager()->serverConfigs().last().id, *id);
    // A failure prints the status text, which holds the connection error if there was one.
    ASSERT_TRUE(connected(*id)) << statusText(*id).toStdString();
    // The list's role gives a lower-case state name, while the form below gives the wording shown
    // to the user, "Connected".
    EXPECT_EQ(servers->data(servers->index(0), MCPServersViewModel::StatusRole).toString(), QStringLiteral("connected"));
    EXPECT_EQ(servers->data(servers->index(0), MCPServersViewModel::TypeTextRole).toString(), QStringLiteral("local"));

    auto detail = detailFor(*id);
    EXPECT_EQ(detail->statusText(), QStringLiteral("Connected"));
    EXPECT_EQ(detail->typeLabel(), QStringLiteral("Local (stdio)"));
    EXPECT_TRUE(detail->canRefreshTools());
    const QStringList names = toolNames(*detail);
    EXPECT_TRUE(names.contains(QStringLiteral("echo"))) << names.join(' ').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("get-sum")));
    // The list is compared with a sorted copy of itself, so the check holds whatever tools the
    // reference server offers.
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);

    // Rows are in creation order, whatever the names.
    ASSERT_TRUE(addThroughSheet(*servers, QStringLiteral("Alpha"), MCPServerType::local, QStringLiteral("/bin/false")));
    ASSERT_EQ(servers->count(), 2);
    // "Alpha" would come first in a list sorted by name, so finding it in the second row shows
    // that creation order is used.
    EXPECT_EQ(servers->data(servers->index(0), MCPServersViewModel::NameRole).toString(), QStringLiteral("Everything"));
    EXPECT_EQ(servers->data(servers->index(1), MCPServersViewModel::NameRole).toString(), QStringLiteral("Alpha"));
}

TEST_F(MCPPaneTest, EditsAreStoredAsTypedAndReachTheServerOnReconnect)
{
    // The test server's env tool answers with a variable of its own process, which shows what
    // environment that process was really started with.
    MCPServerConfig record = testServer(QStringLiteral("Probe"));
    record.environmentVars = QStringLiteral("KELM_PROBE=old");
    seedServer(record);
    // seedServer saved the record but told the manager nothing, so the list is handed over before
    // connecting.
    manager()->setServerConfigs({record});
    mcptest::await(manager()->connectServer(record));
    ASSERT_TRUE(connected(record.id));
    // The process id marks this run of the server. The same id later means that it was not
    // restarted, and another id means that it was.
    const qint64 firstPid = manager()->serverProcessId(record.id);
    EXPECT_EQ(call(QStringLiteral("env"), {{"name", "KELM_PROBE"}}), QStringLiteral("old"));

    auto detail = detailFor(record.id);
    EXPECT_EQ(detail->environmentVars(), QStringLiteral("KELM_PROBE=old"));
    // The trailing space is there to follow: it must be in the store on the next line and gone
    // from the variable the restarted server sees.
    detail->setEnvironmentVars(QStringLiteral("KELM_PROBE=new value "));
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->environmentVars, QStringLiteral("KELM_PROBE=new value "));
    // Saved, not applied: the running server keeps what it was started with.
    EXPECT_EQ(detail->statusText(), QStringLiteral("Connected"));
    EXPECT_EQ(manager()->serverProcessId(record.id), firstPid);
    EXPECT_EQ(call(QStringLiteral("env"), {{"name", "KELM_PROBE"}}), QStringLiteral("old"));

    detail->reconnect();
    // Both conditions are needed: a new process has its id before it has finished connecting.
    // connected() is called with 0 here so that it only looks and leaves the waiting to the outer
    // call.
    ASSERT_TRUE(waitUntil([&] { return manager()->serverProcessId(record.id) != firstPid && connected(record.id, 0); }, 30'000));
    // The client reads each line without its surrounding spaces.
    EXPECT_EQ(call(QStringLiteral("env"), {{"name", "KELM_PROBE"}}), QStringLiteral("new value"));
    // Reconnecting must also end the old process; otherwise each reconnection would leave one
    // behind.
    EXPECT_FALSE(mcptest::alive(firstPid));

    // Empty text is none; a name may be emptied.
    detail->setArguments(QString());
    // Clearing the field stores nullopt rather than an empty string, the same form the add sheet
    // gives to arguments left blank.
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->arguments, std::nullopt);
    detail->setName(QString());
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->name, QString());
}

TEST_F(MCPPaneTest, TheEnabledSwitchDisconnectsAndConnects)
{
    const QString pidFile = home.filePath(QStringLiteral("server.pid"));
    const MCPServerConfig record = seedServer(testServer(QStringLiteral("Switch"), {"--pid-file", pidFile}));
    auto detail = detailFor(record.id);
    // The record is enabled, but showing its form does not connect it: the status stays
    // disconnected and there is no tool list.
    EXPECT_EQ(detail->statusText(), QStringLiteral("Disconnected"));
    EXPECT_FALSE(detail->canRefreshTools());
    EXPECT_TRUE(detail->tools().isEmpty());

    // Switched off first so that switching on is a real change; it is the change to on that starts
    // the connection. Reconnecting is offered only while the server is enabled.
    detail->setEnabled(false);
    EXPECT_FALSE(store->fetchMCPServerConfig(record.id)->isEnabled);
    EXPECT_FALSE(detail->canReconnect());
    detail->setEnabled(true);
    EXPECT_TRUE(detail->canReconnect());
    ASSERT_TRUE(connected(record.id));
    EXPECT_EQ(toolNames(*detail).size(), 7);
    // The id is taken while the server runs, to be checked after the switch has gone off.
    const qint64 pid = manager()->serverProcessId(record.id);
    EXPECT_TRUE(mcptest::alive(pid));

    detail->setEnabled(false);
    // The status and the process end separately, so each gets its own wait: the form may say
    // Disconnected shortly before the process has exited.
    ASSERT_TRUE(waitUntil([&] { return detail->statusText() == QStringLiteral("Disconnected"); }));
    EXPECT_TRUE(detail->tools().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !mcptest::alive(pid); }));
}

TEST_F(MCPPaneTest, AToolSwitchCountsForTheNextRequestAtOnceAndTheCardsAgree)
{
    MCPServerConfig record = testServer(QStringLiteral("Switches"));
    // A stored switch for a tool the server does not list. It must neither count on the card nor
    // be lost when the other switches change.
    record.setToolStates({{QStringLiteral("unlisted"), false}});
    seedServer(record);
    manager()->setServerConfigs({record});
    mcptest::await(manager()->connectServer(record));
    ASSERT_TRUE(connected(record.id));
    auto detail = detailFor(record.id);
    SystemToolsViewModel tools;
    tools.setAppState(appState.get());
    // Server cards are keyed by this prefix and the server's id, while the built-in categories use
    // their plain name as key.
    const QString key = QStringLiteral("mcp:") + RecordIdentity::uuidText(record.id);
    // Looks the card up again at each call and returns a copy, so every check sees the current
    // state even if the rows have been rebuilt in between.
    const auto card = [&] { return tools.cards().at(tools.rowOf(key)); };
    ASSERT_GE(tools.rowOf(key), 0);
    // The test server lists seven tools, and none of them has a stored switch, which counts as on.
    // The switched-off unlisted tool does not lower the count.
    EXPECT_EQ(card().enabledCount(), 7);
    EXPECT_TRUE(card().allEnabled());

    // Off in the form: stored, and gone from what a request offers, with no
    // reconnection.
    detail->setToolEnabled(QStringLiteral("echo"), false);
    // The fallback is true, so a switch that was not stored at all would fail this check. An
    // absent entry means on.
    EXPECT_EQ(store->fetchMCPServerConfig(record.id)->toolStates().value(QStringLiteral("echo"), true), false);
    EXPECT_FALSE(manager()->activeTools(std::nullopt).contains(QStringLiteral("echo")));
    EXPECT_TRUE(manager()->activeTools(std::nullopt).contains(QStringLiteral("add")));
    EXPECT_EQ(card().enabledCount(), 6);
    EXPECT_FALSE(card().allEnabled());

    // Off in the Tools pane: the form shows it too.
    tools.setToolEnabled(key, QStringLiteral("Zulu"), false);
    // The form learns of the Tools pane's change without a direct link between the two models, so
    // the test waits for it. If the tool is not in the list at all the condition stays false.
    ASSERT_TRUE(waitUntil([&] {
        for (const QVariant& tool : detail->tools()) {
            if (tool.toMap().value("name") == QStringLiteral("Zulu"))
                return !tool.toMap().value("enabled").toBool();
        }
        return false;
    }));
    EXPECT_FALSE(manager()->activeTools(std::nullopt).contains(QStringLiteral("Zulu")));

    // The server's switch: every listed tool on; a switch of a tool it does
    // not list stays as it was.
    tools.setAllEnabled(key, true);
    const QMap<QString, bool> stored = store->fetchMCPServerConfig(record.id)->toolStates();
    // Eight entries: the seven listed tools, now each stored as on, and the unlisted one, which is
    // still off.
    EXPECT_EQ(stored.size(), 8);
    EXPECT_EQ(stored.value(QStringLiteral("unlisted"), true), false);
    // Without a fallback a missing entry reads as false, so this proves that true was really
    // stored.
    EXPECT_EQ(stored.value(QStringLiteral("echo")), true);
    EXPECT_EQ(card().enabledCount(), 7);
    EXPECT_EQ(manager()->activeTools(std::nullopt).size(), 7);
}

TEST_F(MCPPaneTest, RefreshToolsShowsWhatTheServerListsNowWithoutReconnecting)
{
    // The file does not exist yet. The test server adds the names it finds there to its usual
    // seven when it is asked for its tools.
    const QString toolsFile = home.filePath(QStringLiteral("tools.txt"));
    const MCPServerConfig record = seedServer(testServer(QStringLiteral("Growing"), {"--tools-file", toolsFile}));
    manager()->setServerConfigs({record});
    mcptest::await(manager()->connectServer(record));
    ASSERT_TRUE(connected(record.id));
    const qint64 pid = manager()->serverProcessId(record.id);
    auto detail = detailFor(record.id);
    SystemToolsViewModel tools;
    tools.setAppState(appState.get());
    const QString key = QStringLiteral("mcp:") + RecordIdentity::uuidText(record.id);
    ASSERT_EQ(detail->tools().size(), 7);

    // The server lists one more tool; nothing asks for it until the button.
    QFile file(toolsFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("late_tool\n");
    // Closing flushes the line, so the server can read it when the refresh asks.
    file.close();
    // The time given here would be enough for an unasked update to arrive; the count must still be
    // 7 afterwards.
    settle(200);
    EXPECT_EQ(detail->tools().size(), 7);

    ASSERT_TRUE(detail->canRefreshTools());
    detail->refreshTools();
    ASSERT_TRUE(waitUntil([&] { return detail->tools().size() == 8; }));
    // The same process id and a status that is still Connected show that the list was asked for
    // over the existing connection.
    EXPECT_EQ(manager()->serverProcessId(record.id), pid);
    EXPECT_EQ(detail->statusText(), QStringLiteral("Connected"));
    // A new tool has no switch yet: on, in the form, the card and the next request.
    bool shownOn = false;
    // shownOn starts as false, so a tool missing from the list fails the check just as a
    // switched-off one would.
    for (const QVariant& tool : detail->tools()) {
        if (tool.toMap().value("name") == QStringLiteral("late_tool"))
            shownOn = tool.toMap().value("enabled").toBool();
    }
    EXPECT_TRUE(shownOn);
    // The Tools pane is a separate model and may catch up later than the form, so its card is
    // waited for on its own.
    ASSERT_TRUE(waitUntil([&] { return tools.cards().at(tools.rowOf(key)).tools.size() == 8; }));
    EXPECT_EQ(tools.cards().at(tools.rowOf(key)).enabledCount(), 8);
    EXPECT_TRUE(manager()->activeTools(std::nullopt).contains(QStringLiteral("late_tool")));

    // Disconnected: no list to refresh, and the button is off.
    detail->setEnabled(false);
    // Switching off takes effect after the call returns. Only then must the button be off and the
    // list empty, although the server had eight tools a moment ago.
    ASSERT_TRUE(waitUntil([&] { return detail->statusText() == QStringLiteral("Disconnected"); }));
    EXPECT_FALSE(detail->canRefreshTools());
    EXPECT_TRUE(detail->tools().isEmpty());
}

TEST_F(MCPPaneTest, DeletingAServerEndsItsProcessesAndRemovesItsKeychainItemsAndRecord)
{
    // The server writes its own process id on the first line of this file and that of the child it
    // spawns on the second.
    const QString pidFile = home.filePath(QStringLiteral("server.pid"));
    const MCPServerConfig record =
        seedServer(testServer(QStringLiteral("Doomed"), {"--pid-file", pidFile, "--spawn-sleeper"}));
    // A second server that is not deleted. Its record and its secret must come through untouched.
    const MCPServerConfig other = seedServer(testServer(QStringLiteral("Stays")));
    for (const QString& account : {tokens(record.id), client(record.id), secret(record.id)})
        keep(account, QStringLiteral("value"));
    keep(secret(other.id), QStringLiteral("other-secret"));
    manager()->setServerConfigs({record, other});
    mcptest::await(manager()->connectServer(record));
    ASSERT_TRUE(connected(record.id));
    // The server writes the file at its own pace, so a finished connection alone does not promise
    // that it is there.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(pidFile); }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = file.readAll().split('\n');
    ASSERT_GE(pids.size(), 2);
    const qint64 serverPid = pids.at(0).toLongLong();
    const qint64 sleeperPid = pids.at(1).toLongLong();
    // The child must be running now, or finding it gone at the end would prove nothing.
    ASSERT_TRUE(mcptest::alive(sleeperPid));

    auto servers = pane();
    servers->select(RecordIdentity::uuidText(record.id));
    // Connected before the deletion starts, because the result is announced through this signal
    // and may not be missed.
    QSignalSpy finished(servers.get(), &MCPServersViewModel::deleteFinished);
    servers->deleteSelected();
    EXPECT_FALSE(servers->hasSelection()); // the placeholder shows at once
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 20'000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << servers->errorText().toStdString();

    // No waiting from here on: by the time deleteFinished is sent, the processes have ended and
    // the record and the keychain items are gone.
    EXPECT_EQ(store->fetchMCPServerConfig(record.id), std::nullopt);
    EXPECT_EQ(servers->count(), 1);
    EXPECT_FALSE(mcptest::alive(serverPid));
    EXPECT_FALSE(mcptest::alive(sleeperPid));
    // The manager answers disconnected for an id it no longer has.
    EXPECT_EQ(manager()->connectionStatus(record.id), MCPConnectionStatus::disconnected());
    for (const QString& account : {tokens(record.id), client(record.id), secret(record.id)})
        EXPECT_EQ(storedKey(account), std::nullopt) << account.toStdString();
    // Deletion goes by the names derived from the server's id, so the other server's secret
    // remains.
    EXPECT_EQ(storedKey(secret(other.id)), QByteArray("other-secret"));
    EXPECT_EQ(manager()->serverConfigs().size(), 1);
}

TEST_F(MCPPaneTest, AKeychainThatCannotDeleteStillDeletesTheServerAndNamesWhatStayed)
{
    const MCPServerConfig record = seedServer(testServer(QStringLiteral("Kept")));
    const MCPServerConfig other = seedServer(testServer(QStringLiteral("Other")));
    keep(secret(record.id), QStringLiteral("kept-secret"));
    // A row of a type this version can't read goes the same way.
    const MCPServerConfig newer = seedServer(testServer(QStringLiteral("Newer")));
    // The type is changed by SQL because a record built in code cannot carry one this program does
    // not know. The keychain items are still found, as they depend on the id alone.
    execSql(QStringLiteral("UPDATE MCPServerConfig SET serverType = 'websocket' WHERE id = '%1'")
                .arg(RecordIdentity::uuidText(newer.id)));
    auto servers = pane();
    QSignalSpy finished(servers.get(), &MCPServersViewModel::deleteFinished);
    {
        // The Secret Service is held only within this block. It runs again afterwards, which the
        // keychain check near the end of the test needs.
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        // The second deletion starts without waiting for the first, so the two overlap and both
        // results are collected below.
        for (const MCPServerConfig& doomed : {record, newer}) {
            servers->select(RecordIdentity::uuidText(doomed.id));
            servers->deleteSelected();
        }
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, 20'000));
    }
    // Success here means that the server itself is gone. The items left in the keychain are
    // reported through the error text and do not turn the result into a failure.
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(finished.at(1).at(0).toBool());
    EXPECT_EQ(store->fetchMCPServerConfig(record.id), std::nullopt);
    EXPECT_TRUE(store->fetchUnreadableMCPServerConfigs().isEmpty());
    EXPECT_TRUE(store->fetchMCPServerConfig(other.id));
    EXPECT_EQ(servers->count(), 1);
    // One line for each, in the order they ended.
    const QStringList said = servers->errorText().split(QLatin1Char('\n'));
    ASSERT_EQ(said.size(), 2) << servers->errorText().toStdString();
    for (const QString& name : {QStringLiteral("Kept"), QStringLiteral("Newer")}) {
        // The expected text stops at the opening bracket because the reason behind it comes from
        // the keychain. Either line may belong to either server, since the deletions may end in
        // any order.
        const QString line = QStringLiteral("\u201C%1\u201D was deleted, but its OAuth tokens, registered client and "
                                            "client secret could not be removed from the keychain (")
                                 .arg(name);
        EXPECT_TRUE(said.at(0).startsWith(line) || said.at(1).startsWith(line)) << servers->errorText().toStdString();
    }
    // The item is still readable, which confirms that the deletion failed at the keychain and that
    // the message told the truth.
    EXPECT_EQ(storedKey(secret(record.id)), QByteArray("kept-secret")) << "the keychain was never reached";
    EXPECT_EQ(manager()->serverConfigs().size(), 1);
}

TEST_F(MCPPaneTest, AServerOfAnUnknownTypeIsListedAsUnreadableAndCanBeDeleted)
{
    const MCPServerConfig readable = seedServer(testServer(QStringLiteral("Readable")));
    const MCPServerConfig newer = seedServer(testServer(QStringLiteral("From a newer Kelm")));
    // An item stored under the id, to show that deletion cleans up a server whose record cannot be
    // read as well.
    keep(tokens(newer.id), QStringLiteral("its-tokens"));
    execSql(QStringLiteral("UPDATE MCPServerConfig SET serverType = 'websocket' WHERE id = '%1'")
                .arg(RecordIdentity::uuidText(newer.id)));
    auto servers = pane();

    ASSERT_EQ(servers->count(), 2) << "the server does not vanish from the list";
    // Found by id, as the row number itself is what the next line checks.
    const QModelIndex row = servers->index(servers->rowOf(newer.id));
    EXPECT_EQ(row.row(), 1) << "listed after the readable ones";
    EXPECT_EQ(row.data(MCPServersViewModel::NameRole).toString(), QStringLiteral("From a newer Kelm"));
    EXPECT_EQ(row.data(MCPServersViewModel::TypeTextRole).toString(), QStringLiteral("Unknown type \u201Cwebsocket\u201D"));
    EXPECT_FALSE(row.data(MCPServersViewModel::ReadableRole).toBool());
    EXPECT_TRUE(servers->index(servers->rowOf(readable.id)).data(MCPServersViewModel::ReadableRole).toBool());
    // count() covers both rows, while servers() holds just the readable record: 2 against 1. Code
    // that takes its servers from servers() does not meet the unreadable one.
    ASSERT_EQ(servers->servers().size(), 1) << "it takes part in nothing";
    EXPECT_EQ(servers->servers().first().id, readable.id);

    servers->select(RecordIdentity::uuidText(newer.id));
    ASSERT_TRUE(servers->hasSelection());
    // The row can be selected and deleted but not edited; a form would have to save a type it
    // cannot express.
    EXPECT_FALSE(servers->selectionReadable()) << "no form edits it";
    EXPECT_TRUE(servers->unreadableText().contains(QStringLiteral("websocket")));
    ASSERT_TRUE(servers->canDelete());

    QSignalSpy finished(servers.get(), &MCPServersViewModel::deleteFinished);
    servers->deleteSelected();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 20'000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << servers->errorText().toStdString();
    EXPECT_EQ(servers->count(), 1);
    // The row has left the table of the store as well, not merely the list on screen.
    EXPECT_TRUE(store->fetchUnreadableMCPServerConfigs().isEmpty());
    EXPECT_EQ(storedKey(tokens(newer.id)), std::nullopt) << "its keychain items go with it";
    EXPECT_TRUE(store->fetchMCPServerConfig(readable.id));
}

// --- OAuth ------------------------------------------------------------------

MCPServerConfig remoteServer(const QString& url)
{
    // Built but not saved; the tests pass it to seedServer. Client id, scopes and authorization
    // server stay unset unless a test fills them.
    MCPServerConfig record(QStringLiteral("Remote"), MCPServerType::remote, std::nullopt, std::nullopt, url,
                           MCPTransportType::http);
    record.oauthEnabled = true;
    return record;
}

TEST_F(MCPPaneTest, ShowingAServerReadsItsOAuthStateAndWritesNothing)
{
    const MCPServerConfig record = seedServer(remoteServer(QStringLiteral("https://mcp.example/mcp")));
    // Kept in a variable so that the form's value and the keychain's bytes can both be compared
    // with it.
    const QString typedSecret = secretValue(QStringLiteral("cs"));
    keep(tokens(record.id), kStoredTokens);
    keep(client(record.id), kStoredClient);
    keep(secret(record.id), typedSecret);
    {
        auto detail = detailFor(record.id);
        EXPECT_TRUE(detail->oauthIsAuthorized());
        EXPECT_EQ(detail->oauthStatusText(), QStringLiteral("Authorized"));
        EXPECT_EQ(detail->oauthClientSecret(), typedSecret);
        EXPECT_FALSE(detail->oauthShowAdvanced());
        EXPECT_EQ(detail->typeLabel(), QStringLiteral("Remote (HTTP)"));
        // The record changing elsewhere is no edit either.
        MCPServerConfig renamed = *store->fetchMCPServerConfig(record.id);
        // The scopes and the URL are two fields whose edit in the form discards the authorization,
        // as the next test shows. Here they change in the store without the form being touched, so
        // the form must take over the new values and keep the authorization.
        renamed.oauthScopes = QStringLiteral("changed elsewhere");
        renamed.url = QStringLiteral("https://elsewhere.example/mcp");
        ASSERT_TRUE(store->save(renamed));
        EXPECT_EQ(detail->oauthScopes(), QStringLiteral("changed elsewhere"));
        EXPECT_TRUE(detail->oauthIsAuthorized());
    }
    // Selected again: the same again.
    auto again = detailFor(record.id);
    EXPECT_TRUE(again->oauthIsAuthorized());
    // A rewrite or deletion would reach the keychain after a delay, so time is given before the
    // three items are compared byte for byte.
    settle(300);
    EXPECT_EQ(storedKey(tokens(record.id)), kStoredTokens.toUtf8());
    EXPECT_EQ(storedKey(client(record.id)), kStoredClient.toUtf8());
    EXPECT_EQ(storedKey(secret(record.id)), typedSecret.toUtf8());

    // Without tokens: not authorized.
    const MCPServerConfig bare = seedServer(remoteServer(QStringLiteral("https://bare.example/mcp")));
    // With no items in the keychain the state is still reported as loaded, and it reads as not
    // authorized with an empty secret.
    auto bareDetail = detailFor(bare.id);
    EXPECT_FALSE(bareDetail->oauthIsAuthorized());
    EXPECT_EQ(bareDetail->oauthStatusText(), QStringLiteral("Not authorized"));
    EXPECT_EQ(bareDetail->oauthClientSecret(), QString());
}

TEST_F(MCPPaneTest, EditingWhatTheSignInDependsOnDiscardsTheStoredAuthorization)
{
    using Setter = void (MCPServerDetailViewModel::*)(const QString&);
    // set is the form's setter and field is the member of the record it must change, so a single
    // loop body can check every case.
    struct Case {
        const char* what;
        Setter set;
        QString value;
        std::optional<QString> MCPServerConfig::*field;
    };
    // One character is enough to discard the authorization, even a single space as scopes. The
    // last case goes the other way, from a configured client id to none.
    const Case cases[] = {
        {"the URL", &MCPServerDetailViewModel::setUrl, "https://other.example/mcp", &MCPServerConfig::url},
        {"the client id", &MCPServerDetailViewModel::setOAuthClientId, "c", &MCPServerConfig::oauthClientId},
        {"the scopes", &MCPServerDetailViewModel::setOAuthScopes, " ", &MCPServerConfig::oauthScopes},
        {"the authorization server", &MCPServerDetailViewModel::setOAuthAuthServerUrl, "h",
         &MCPServerConfig::oauthAuthServerUrl},
        {"the client id emptied", &MCPServerDetailViewModel::setOAuthClientId, "", &MCPServerConfig::oauthClientId},
    };
    // Every case has a server of its own, so a deletion left over from one case cannot make the
    // next one pass.
    for (const Case& c : cases) {
        MCPServerConfig seeded = remoteServer(QStringLiteral("https://mcp.example/mcp"));
        // Set beforehand so that emptying the client id in the last case is a real change.
        seeded.oauthClientId = QStringLiteral("configured");
        const MCPServerConfig record = seedServer(seeded);
        keep(tokens(record.id), kStoredTokens);
        keep(client(record.id), kStoredClient);
        keep(secret(record.id), QStringLiteral("stays"));
        auto detail = detailFor(record.id);
        ASSERT_TRUE(detail->oauthIsAuthorized()) << c.what;

        (detail.get()->*c.set)(c.value);
        // The form drops the authorized state at once, while the keychain items follow later and
        // are waited for below.
        EXPECT_FALSE(detail->oauthIsAuthorized()) << c.what;
        EXPECT_EQ(detail->oauthError(), QString()) << c.what;
        EXPECT_TRUE(waitUntil([&] { return !storedKey(tokens(record.id)) && !storedKey(client(record.id)); }))
            << c.what;
        // The client secret is something the user typed, not a result of signing in, so it
        // outlives the discarded authorization.
        EXPECT_EQ(storedKey(secret(record.id)), QByteArray("stays")) << c.what;
        // Emptied text is expected as nullopt; any other text as typed, including the lone space.
        const std::optional<QString> expected = c.value.isEmpty() ? std::nullopt : std::optional<QString>(c.value);
        EXPECT_EQ((*store->fetchMCPServerConfig(record.id)).*c.field, expected) << c.what;
    }

    // Switching OAuth on or off touches no item.
    const MCPServerConfig record = seedServer(remoteServer(QStringLiteral("https://mcp.example/mcp")));
    keep(tokens(record.id), kStoredTokens);
    auto detail = detailFor(record.id);
    // Off and on again leaves the server set up as before, so the tokens must still serve. The
    // wait gives a delayed deletion time to show.
    detail->setOAuthEnabled(false);
    detail->setOAuthEnabled(true);
    settle(300);
    EXPECT_TRUE(storedKey(tokens(record.id)));
    EXPECT_TRUE(detail->oauthIsAuthorized());
}

// Typing writes nothing: a keystroke that made a locked keychain ask for
// its password would send the rest of the typing into the prompt. The field
// committed (Return, the focus leaving it, the form closed or another server
// chosen), the keychain holds the whole text.
TEST_F(MCPPaneTest, TheClientSecretIsWrittenWhenTheFieldIsCommittedNotPerKeystroke)
{
    const MCPServerConfig record = seedServer(remoteServer(QStringLiteral("https://mcp.example/mcp")));
    keep(tokens(record.id), kStoredTokens);
    auto detail = detailFor(record.id);
    const QString typed = secretValue(QStringLiteral("typed"));
    // This signal reports finished keychain writes of the secret, which lets the test count them
    // and not merely look at the final value.
    QSignalSpy written(detail.get(), &MCPServerDetailViewModel::clientSecretWritten);
    // One keystroke after the other, as fast as the event loop delivers them.
    for (int i = 1; i <= typed.size(); ++i)
        detail->setOAuthClientSecret(typed.left(i));
    // Long enough for a write that is merely delayed after the last keystroke to show up as well.
    settle(500);
    EXPECT_EQ(written.count(), 0) << "a keystroke wrote to the keychain";
    EXPECT_EQ(storedKey(secret(record.id)), std::nullopt) << "a keystroke wrote to the keychain";
    // The form holds the full text in memory meanwhile, so the user sees what was typed although
    // nothing has been saved.
    EXPECT_EQ(detail->oauthClientSecret(), typed);
    EXPECT_TRUE(storedKey(tokens(record.id))) << "the authorization went before the secret was committed";

    detail->commitOAuthClientSecret();
    ASSERT_TRUE(waitUntil([&] { return storedKey(secret(record.id)) == typed.toUtf8(); }));
    EXPECT_TRUE(waitUntil([&] { return written.count() == 1; }));
    // Committing a new secret ends the authorization, just as an edit of the URL or the client id
    // does. The form says so before the stored tokens have been deleted.
    EXPECT_FALSE(detail->oauthIsAuthorized());
    EXPECT_TRUE(waitUntil([&] { return !storedKey(tokens(record.id)); }));
    const MCPServerConfig stored = *store->fetchMCPServerConfig(record.id);
    // The record in the store file is unchanged field by field: the secret goes to the keychain
    // alone.
    EXPECT_TRUE(stored.hasSameFields(record)) << "the secret went into the record";
    // Committed again unchanged: nothing more is written.
    detail->commitOAuthClientSecret();
    settle(300);
    EXPECT_EQ(written.count(), 1);

    // Committing an empty field removes the item instead of storing an empty secret.
    detail->setOAuthClientSecret(QString());
    detail->commitOAuthClientSecret();
    EXPECT_TRUE(waitUntil([&] { return !storedKey(secret(record.id)); }));
    // The log line may be written after the item has gone, so it is waited for. It names the
    // server by its id.
    EXPECT_TRUE(waitUntil([&] {
        return allLogLines().join('\n').contains(QStringLiteral("[MCPOAuth] Stored client secret deleted for server ")
                                                 + RecordIdentity::uuidText(record.id));
    }));

    // Typed, then the form closes with the field still focused: kept.
    const QString last = secretValue(QStringLiteral("last"));
    detail->setOAuthClientSecret(last);
    // Destroying the form commits what was typed. The write ends after the form is gone, so it
    // cannot depend on the form still being there.
    detail.reset();
    EXPECT_TRUE(waitUntil([&] { return storedKey(secret(record.id)) == last.toUtf8(); }));
}

// A Secret Service that is there but does not answer (stopped, hung) is not
// reported as missing.
TEST_F(MCPPaneTest, AKeychainThatDoesNotAnswerIsToldApartFromNoneRunning)
{
    const MCPServerConfig record = seedServer(remoteServer(QStringLiteral("https://mcp.example/mcp")));
    // Held until the end of the test, so the form's first read of the keychain already gets no
    // answer. detailFor still returns because the loaded signal is also sent when reading fails.
    StoppedSecretService stopped;
    ASSERT_TRUE(stopped.stopped());
    auto detail = detailFor(record.id);
    EXPECT_FALSE(detail->oauthIsAuthorized());
    EXPECT_EQ(detail->oauthStatusText(),
              QStringLiteral("OAuth sign-in needs the system keychain, and the Secret Service did not answer (it may "
                             "be stopped or stuck). Try again once it responds."));
}

TEST_F(MCPPaneTest, AuthorizeSignsInAgainstTheOAuthServerAndReconnectsTheServer)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    // The replacement follows the sign-in page without a browser. It must be in place before
    // authorize() is called.
    MCPServerDetailViewModel::setSignInForTesting(MCPOAuthProvider::headlessSignIn());
    auto servers = pane();
    const std::optional<QUuid> id =
        addThroughSheet(*servers, QStringLiteral("Protected"), MCPServerType::remote, peer.url().toString());
    ASSERT_TRUE(id);
    // The sheet creates the server with OAuth off, so the protected server turns the first
    // connection away. Any error will do at this point.
    ASSERT_TRUE(waitUntil([&] { return statusText(*id).startsWith(QStringLiteral("Error: ")); }, 30'000));

    auto detail = detailFor(*id);
    // With OAuth on but no tokens, the next attempt must end in the message that tells the user
    // what to do. Switching OAuth on does not reconnect by itself here, hence the explicit call.
    detail->setOAuthEnabled(true);
    EXPECT_FALSE(detail->oauthIsAuthorized());
    detail->reconnect();
    ASSERT_TRUE(waitUntil([&] {
        return detail->statusText()
            == QStringLiteral("Error: OAuth authorization required. Click Authorize in MCP settings.");
    }, 30'000)) << detail->statusText().toStdString();

    QSignalSpy finished(detail.get(), &MCPServerDetailViewModel::authorizeFinished);
    detail->authorize();
    // The flag is raised inside authorize(), before any answer has come, and that is what lets the
    // second call be ignored.
    EXPECT_TRUE(detail->oauthIsAuthorizing());
    detail->authorize(); // disabled while one runs
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 60'000));
    // A single result shows that the second call started no sign-in of its own.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << detail->oauthError().toStdString();
    EXPECT_FALSE(detail->oauthIsAuthorizing());
    EXPECT_TRUE(detail->oauthIsAuthorized());
    EXPECT_EQ(detail->oauthStatusText(), QStringLiteral("Authorized"));
    EXPECT_TRUE(storedKey(tokens(*id)));
    // The test does not call reconnect() again: a successful sign-in connects the server itself.
    ASSERT_TRUE(connected(*id)) << statusText(*id).toStdString();
    EXPECT_TRUE(toolNames(*detail).contains(QStringLiteral("whoami")));

    // Revoke: tokens and registration go, the secret stays, the server is
    // disconnected, a shown error stays.
    keep(secret(*id), QStringLiteral("kept"));
    // The form changes at once. Deleting the two items and disconnecting finish later, each with a
    // wait of its own.
    detail->revoke();
    EXPECT_FALSE(detail->oauthIsAuthorized());
    ASSERT_TRUE(waitUntil([&] { return !storedKey(tokens(*id)) && !storedKey(client(*id)); }));
    EXPECT_TRUE(waitUntil([&] { return detail->statusText() == QStringLiteral("Disconnected"); }));
    EXPECT_EQ(storedKey(secret(*id)), QByteArray("kept"));
}

TEST_F(MCPPaneTest, AuthorizeWithoutAUsableAddressDoesNothing)
{
    // No address, a text that is no web address, and one that does not parse. None gives a server
    // to sign in to.
    for (const char* address : {"", "not a url", "::"}) {
        MCPServerConfig seeded = remoteServer(QString::fromUtf8(address));
        // The form stores an empty URL as unset, so the record is brought into that state too.
        if (seeded.url->isEmpty())
            seeded.url.reset();
        const MCPServerConfig record = seedServer(seeded);
        auto detail = detailFor(record.id);
        // Connected after the form has loaded, so the signals of loading are not counted and any
        // change must come from authorize().
        QSignalSpy changed(detail.get(), &MCPServerDetailViewModel::oauthChanged);
        detail->authorize();
        EXPECT_FALSE(detail->oauthIsAuthorizing()) << address;
        EXPECT_EQ(detail->oauthError(), QString()) << address;
        EXPECT_EQ(changed.count(), 0) << address;
    }
}

TEST_F(MCPPaneTest, AFailedSignInKeepsTheAuthorizedStateAndShowsWhy)
{
    // Nothing is expected to listen on this loopback port, so the sign-in fails quickly and needs
    // no outside network.
    const MCPServerConfig record = seedServer(remoteServer(QStringLiteral("http://127.0.0.1:9/mcp")));
    keep(tokens(record.id), kStoredTokens);
    auto detail = detailFor(record.id);
    ASSERT_TRUE(detail->oauthIsAuthorized());
    QSignalSpy finished(detail.get(), &MCPServerDetailViewModel::authorizeFinished);
    detail->authorize();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30'000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    // A failed attempt does not throw away the tokens that are already there; the user stays
    // authorized and sees the error beside it.
    EXPECT_TRUE(detail->oauthIsAuthorized());
    EXPECT_FALSE(detail->oauthError().isEmpty());
    EXPECT_FALSE(detail->oauthIsAuthorizing());
    // Revoke leaves the error text in place; an edit clears it.
    const QString shown = detail->oauthError();
    detail->revoke();
    EXPECT_EQ(detail->oauthError(), shown);
    detail->setOAuthScopes(QStringLiteral("a"));
    EXPECT_EQ(detail->oauthError(), QString());
}

// A sign-in that waits for the test's word before it follows the page.
struct HeldSignIn {
    // Shared because the test sets it while the waiting coroutine reads it, and that coroutine may
    // live longer than this struct.
    std::shared_ptr<bool> release = std::make_shared<bool>(false);
    // Counts the sign-ins that have reached the browser step, which is how a test knows that the
    // flow is now waiting.
    std::shared_ptr<int> started = std::make_shared<int>(0);

    MCPOAuthProvider::SignIn signIn() const
    {
        // Local copies of the pointers for the lambda to capture. Capturing this would tie the
        // sign-in to the struct's lifetime.
        auto release = this->release;
        auto started = this->started;
        return [release, started](llm::oauth::AuthorizationRequest request, QUrl redirectUrl,
                                  std::chrono::milliseconds limit,
                                  std::optional<llm::CancelToken> cancel) -> QCoro::Task<QUrl> {
            // Copies in the frame: the closure may go first.
            const std::shared_ptr<bool> released = release;
            // Counted before the first suspension, while the closure's captures are still there.
            // After that only the copy in the frame is used.
            ++*started;
            while (!*released) {
                // Each round waits 20 ms on a new timer. Awaiting it returns control to the event
                // loop, so the test can go on and set the flag in the meantime.
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(20);
                co_await timer;
            }
            // The function and its task are both named locals, so they stay in this frame until
            // the inner coroutine has finished.
            const MCPOAuthProvider::SignIn follow = MCPOAuthProvider::headlessSignIn();
            QCoro::Task<QUrl> following = follow(request, redirectUrl, limit, cancel);
            const QUrl url = co_await following;
            co_return url;
        };
    }
};

TEST_F(MCPPaneTest, AnAuthorizeThatOutlivesItsFormStillConnectsAndForgetsADeletedServer)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();

    // The form closes while the browser is open; the server stays.
    HeldSignIn held;
    MCPServerDetailViewModel::setSignInForTesting(held.signIn());
    const MCPServerConfig kept = seedServer(remoteServer(peer.url().toString()));
    auto detail = detailFor(kept.id);
    detail->authorize();
    // From here the flow is known to stand at the browser step, so destroying the form really
    // happens in the middle of a sign-in.
    ASSERT_TRUE(waitUntil([&] { return *held.started == 1; }, 30'000));
    detail.reset();
    *held.release = true;
    // No form exists any more, so saving the tokens and connecting are done by the running flow
    // itself.
    ASSERT_TRUE(connected(kept.id)) << statusText(kept.id).toStdString();
    EXPECT_TRUE(storedKey(tokens(kept.id)));

    // The server is deleted while the browser is open: no connection, and
    // the tokens it got go too.
    HeldSignIn second;
    MCPServerDetailViewModel::setSignInForTesting(second.signIn());
    const MCPServerConfig doomed = seedServer(remoteServer(peer.url().toString()));
    detail = detailFor(doomed.id);
    detail->authorize();
    ASSERT_TRUE(waitUntil([&] { return *second.started == 1; }, 30'000));
    // The list model is created while the sign-in is held, and it deletes the server without
    // knowing of the form that started it.
    auto servers = pane();
    servers->select(RecordIdentity::uuidText(doomed.id));
    QSignalSpy deleted(servers.get(), &MCPServersViewModel::deleteFinished);
    servers->deleteSelected();
    ASSERT_TRUE(waitUntil([&] { return deleted.count() == 1; }, 20'000));
    // Connecting the spy this late misses nothing: the sign-in cannot finish before the flag below
    // is set.
    QSignalSpy finished(detail.get(), &MCPServerDetailViewModel::authorizeFinished);
    *second.release = true;
    // Either the exchange fails (the registered client went with the
    // server) or it saves tokens, which then go again: a failure either way.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30'000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    // The form still exists in this half, so it must show why the sign-in came to nothing.
    EXPECT_FALSE(detail->oauthError().isEmpty());
    EXPECT_FALSE(detail->oauthIsAuthorized());
    // Tokens saved late would appear in this time. Afterwards neither an item nor a connection may
    // exist for the deleted server.
    settle(500);
    EXPECT_EQ(storedKey(tokens(doomed.id)), std::nullopt);
    EXPECT_NE(manager()->connectionStatus(doomed.id), MCPConnectionStatus::connected());
}

// --- The Tools pane -----------------------------------------------------------

TEST_F(MCPPaneTest, CategoryCardsCountTheirToolsAndTheirSwitchesPersist)
{
    SystemToolsViewModel tools;
    tools.setAppState(appState.get());
    SystemToolManager* manager = appState->systemToolManager();
    const QStringList categories = manager->categories();
    ASSERT_EQ(categories.last(), QStringLiteral("Commands"));
    // The store has no servers yet, so the cards are the categories alone, in the manager's order.
    ASSERT_EQ(tools.count(), categories.size()); // no server cards, and nothing in their place
    for (int i = 0; i < categories.size(); ++i) {
        const SystemToolsViewModel::Card& card = tools.cards().at(i);
        EXPECT_EQ(card.key, categories.at(i));
        EXPECT_FALSE(card.isServer);
        const bool commands = card.key == QStringLiteral("Commands");
        // On a fresh config file the two command tools are on and the tools of the other
        // categories are off.
        EXPECT_EQ(card.enabledCount(), commands ? 2 : 0) << card.key.toStdString();
        EXPECT_EQ(card.allEnabled(), commands) << card.key.toStdString();
        EXPECT_FALSE(tools.isExpanded(card.key));
    }
    const int commandsRow = tools.rowOf(QStringLiteral("Commands"));
    // The text is the number switched on over the number of tools in the card.
    EXPECT_EQ(tools.data(tools.index(commandsRow), SystemToolsViewModel::CountTextRole).toString(), QStringLiteral("2/2"));
    EXPECT_EQ(tools.data(tools.index(commandsRow), SystemToolsViewModel::IconSourceRole).toString(),
              QStringLiteral("qrc:/Resources/icons/wrench.svg"));

    // Some on: the card's switch reads off; on switches all; off none.
    const SystemToolsViewModel::Card files = tools.cards().at(tools.rowOf(QStringLiteral("Files")));
    // With fewer than two tools, switching one on would switch on the whole card, and the partial
    // state could not be tested.
    ASSERT_GE(files.tools.size(), 2);
    tools.setToolEnabled(QStringLiteral("Files"), files.tools.first().name, true);
    // Reads the card again at each call, whereas files is a copy from before any change and serves
    // as the fixed tool list.
    auto filesCard = [&] { return tools.cards().at(tools.rowOf(QStringLiteral("Files"))); };
    EXPECT_EQ(filesCard().enabledCount(), 1);
    EXPECT_FALSE(filesCard().allEnabled());
    tools.setAllEnabled(QStringLiteral("Files"), true);
    EXPECT_EQ(filesCard().enabledCount(), files.tools.size());
    EXPECT_TRUE(filesCard().allEnabled());
    tools.setAllEnabled(QStringLiteral("Commands"), false);

    // A later start reads the same switches.
    SystemToolManager reread(home.filePath(QStringLiteral("kelm.conf")));
    // reread is a second manager built from the config file SetUp named, so it can know the
    // switches only from what was written there.
    for (const SystemToolManager::ToolSummary& tool : reread.tools(QStringLiteral("Files")))
        EXPECT_TRUE(tool.enabled) << tool.name.toStdString();
    for (const SystemToolManager::ToolSummary& tool : reread.tools(QStringLiteral("Commands")))
        EXPECT_FALSE(tool.enabled) << tool.name.toStdString();

    tools.setAllEnabled(QStringLiteral("Files"), false);
    // Switching off after everything was on leaves none on, so the card's switch works in both
    // directions.
    EXPECT_EQ(filesCard().enabledCount(), 0);

    // Expansion is the pane's alone.
    tools.toggleExpanded(QStringLiteral("Files"));
    EXPECT_TRUE(tools.isExpanded(QStringLiteral("Files")));
    EXPECT_EQ(reread.tools(QStringLiteral("Files")).size(), files.tools.size());
}

TEST_F(MCPPaneTest, ServerCardsAreSortedByNameAndAnUnconnectedOneHasNoTools)
{
    // The names differ in case, and the records are saved in an order that is not the sorted one,
    // so the titles below cannot come out right by chance.
    for (const char* name : {"beta", "Alpha", "alpha"})
        seedServer(MCPServerConfig(QString::fromUtf8(name), MCPServerType::local, QStringLiteral("/bin/false")));
    MCPServerConfig disabled(QStringLiteral("Zed"), MCPServerType::local, QStringLiteral("/bin/false"));
    // A disabled server still gets a card; being switched off does not hide it.
    disabled.isEnabled = false;
    seedServer(disabled);
    SystemToolsViewModel tools;
    tools.setAppState(appState.get());
    QStringList titles;
    for (const SystemToolsViewModel::Card& card : tools.cards()) {
        // The category cards are skipped. The manager was told of no server and nothing was
        // connected, so each server card is disconnected and empty.
        if (card.isServer) {
            titles << card.title;
            EXPECT_TRUE(card.tools.isEmpty());
            EXPECT_EQ(card.status, QStringLiteral("disconnected"));
        }
    }
    // Code-unit order: capitals first.
    EXPECT_EQ(titles, (QStringList{"Alpha", "Zed", "alpha", "beta"}));
    const int row = tools.rowOf(QStringLiteral("mcp:") + RecordIdentity::uuidText(disabled.id));
    EXPECT_FALSE(tools.data(tools.index(row), SystemToolsViewModel::HasToolsRole).toBool());

    // A server that connects while the pane is open gains its tools; one
    // deleted loses its card.
    const MCPServerConfig live = seedServer(testServer(QStringLiteral("Live")));
    // The manager gets the complete stored list, not just the new server, so that its view matches
    // the store.
    manager()->setServerConfigs(store->fetchMCPServerConfigs());
    mcptest::await(manager()->connectServer(live));
    const QString liveKey = QStringLiteral("mcp:") + RecordIdentity::uuidText(live.id);
    // The pane was open before this server existed, so finding its row shows that the cards follow
    // the store and the manager.
    ASSERT_GE(tools.rowOf(liveKey), 0);
    EXPECT_EQ(tools.cards().at(tools.rowOf(liveKey)).status, QStringLiteral("connected"));
    EXPECT_EQ(tools.cards().at(tools.rowOf(liveKey)).tools.size(), 7);
    // Deleted straight in the store, past any pane. rowOf() answers -1 for a key that has no card.
    ASSERT_TRUE(store->deleteMCPServerConfig(disabled.id));
    EXPECT_EQ(tools.rowOf(QStringLiteral("mcp:") + RecordIdentity::uuidText(disabled.id)), -1);
}

// What a request offers, as the loopback LLM server receives it.
QStringList offeredTools(const RecordedRequest& request)
{
    // The names sit under function.name in each entry of the request's tools array. A request
    // without that array gives an empty list, and sorting makes the result independent of the
    // order sent.
    QStringList names;
    for (const QJsonValue& tool : request.json.value(QStringLiteral("tools")).toArray())
        names << tool[QStringLiteral("function")][QStringLiteral("name")].toString();
    names.sort();
    return names;
}

TEST_F(MCPPaneTest, TheNextChatOffersExactlyTheToolsThePanesSwitchedOn)
{
    FakeLlmServer llm;
    ASSERT_TRUE(llm.listen());
    // A custom provider whose base address is the loopback server, so the chat's request arrives
    // where the test can read it.
    ProviderConfig provider(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("loopback-model"),
                            llm.baseUrl(), true);
    ASSERT_TRUE(store->save(provider));
    // Tracked so that the provider's key, stored on the next line under its id, is removed from
    // the keychain after the test.
    track(provider.id);
    keep(RecordIdentity::uuidText(provider.id), secretValue());

    const MCPServerConfig record = seedServer(testServer(QStringLiteral("Probe")));
    manager()->setServerConfigs({record});
    mcptest::await(manager()->connectServer(record));
    ASSERT_TRUE(connected(record.id));

    // Runs one chat turn and returns the tool names its request carried. The reply is queued
    // first, so the server has an answer ready when the request comes.
    const auto turn = [&]() -> QStringList {
        // The number of requests so far is also the index of this turn's first request.
        const int before = int(llm.requests().size());
        llm.enqueue(FakeLlmScripts::openAiText({QStringLiteral("ok")}));
        int done = 0;
        // A new session for each turn, so neither history nor an earlier tool list can carry over;
        // the switches alone differ between the turns.
        SharedChatSession session(appState.get());
        session.appendMessage(ChatMessage(MessageRole::user, QStringLiteral("hello")));
        session.startStreaming(std::nullopt, std::nullopt, llm::CallSettings(), std::nullopt,
                               [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); }, [&] { ++done; });
        EXPECT_TRUE(waitUntil([&] { return done > 0; }, 30'000));
        EXPECT_EQ(session.errorMessage(), std::nullopt);
        // If no request arrived the result is empty rather than an access past the end of the
        // list.
        return llm.requests().size() > before ? offeredTools(llm.requests().at(before)) : QStringList();
    };

    SystemToolsViewModel tools;
    tools.setAppState(appState.get());
    const QString serverKey = QStringLiteral("mcp:") + RecordIdentity::uuidText(record.id);

    // The state before any switch is touched: command tools and server tools are on, and shell, a
    // system tool, is off.
    QStringList first = turn();
    EXPECT_TRUE(first.contains(QStringLiteral("create_command")));
    EXPECT_TRUE(first.contains(QStringLiteral("echo")));
    EXPECT_FALSE(first.contains(QStringLiteral("shell")));

    // Covers one built-in tool, one server tool and a whole category, so both kinds of switch and
    // both kinds of card take part.
    tools.setToolEnabled(QStringLiteral("Commands"), QStringLiteral("create_command"), false);
    tools.setToolEnabled(serverKey, QStringLiteral("echo"), false);
    tools.setAllEnabled(QStringLiteral("System"), true);
    // The neighbours edit_command and add must still be offered, which shows that a switch affects
    // its own tool and not the whole card.
    const QStringList second = turn();
    EXPECT_FALSE(second.contains(QStringLiteral("create_command")));
    EXPECT_TRUE(second.contains(QStringLiteral("edit_command")));
    EXPECT_FALSE(second.contains(QStringLiteral("echo")));
    EXPECT_TRUE(second.contains(QStringLiteral("add")));
    for (const SystemToolManager::ToolSummary& tool : appState->systemToolManager()->tools(QStringLiteral("System")))
        EXPECT_TRUE(second.contains(tool.name)) << tool.name.toStdString();

    tools.setAllEnabled(serverKey, false);
    tools.setAllEnabled(QStringLiteral("System"), false);
    const QStringList third = turn();
    for (const char* name : {"add", "Zulu", "shell", "create_command"})
        EXPECT_FALSE(third.contains(QLatin1String(name))) << name;
    // The exact list rules out leftovers: the server's tools and the System category are off, the
    // other categories were not switched on, and of the two command tools create_command has been
    // off since the second turn.
    EXPECT_EQ(third, QStringList{QStringLiteral("edit_command")});
}

} // namespace
