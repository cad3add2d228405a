// The MCP and Tools panes in a real settings window under the test session's
// X server, driven by real pointer and key events (xdotool): a local server
// (server-everything over stdio) added through the sheet connects with its
// tools; a remote one signs in through the system browser (a stand-in that
// follows the redirects) and the callback that a second `kelm` start hands
// over; the Tools pane's cards and switches. Checks what a screen reader
// reads, and takes, under the desktop's palette (dark in the "_dark" run),
// the pictures
// settings-mcp-*.png, settings-add-mcp-server.png and settings-tools*.png
// (TestPictures).
#include "App/SceneWindows.h"
#include "App/SingleInstance.h"
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/MCP/OAuthCallbackRouter.h"
#include "Features/Settings/MCP/MCPServerDetailViewModel.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"
#include "Features/Settings/Tools/SystemToolsViewModel.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "McpTestSupport.h"
#include "NodePeer.h"
#include "SettingsWindowTest.h"

#include <QDesktopServices>
#include <QFontMetricsF>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cmath>

using namespace settingstest;
using mcptest::NodePeer;

namespace {

// Stands in for the desktop's web browser: runs the stand-in browser script,
// which follows the sign-in's redirects and starts `kelm` with the callback.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened; the remote sign-in test expects a single entry, so
    // one click on Authorize must not open the browser twice.
    QList<QUrl> opened;
    // Children of this object, still possibly running when a test ends; the scope guard in the
    // sign-in test waits for them before this object goes.
    QList<QProcess*> browsers;
public slots:
    // Must stay a slot with this name and one QUrl, because QDesktopServices finds the handler by
    // the string "open". It starts the script and returns at once, so the redirects run while the
    // test's event loop keeps turning.
    void open(const QUrl& url)
    {
        opened << url;
        auto* process = new QProcess(this);
        // Copied when the browser is opened, not when the test begins, so the script and the
        // `kelm` it starts inherit the XDG_RUNTIME_DIR that the test has set by then.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_BIN"), QStringLiteral(KELM_BINARY));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Fully encoded, so that escaped characters inside the query, such as those of a nested
        // address, reach the script as they were sent. The address is one argument and passes
        // through no shell.
        process->start(QStringLiteral(KELM_STAND_IN_BROWSER), {url.toString(QUrl::FullyEncoded)});
        browsers << process;
    }
};

// A web server on 127.0.0.1 that only notes the request line of every
// request it gets (and answers none).
class RequestLog : public QObject {
public:
    RequestLog()
    {
        // No port is given, so the system picks a free one and url() reads it back. The result is
        // not looked at here; the test asserts isListening() before it uses an address.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // readyRead can come with half a line, which is left in the buffer until the
                    // rest arrives. It also comes again for the headers; the "noted" mark keeps
                    // those out, so a connection adds one line at most.
                    if (socket->canReadLine() && socket->property("noted").isNull()) {
                        socket->setProperty("noted", true);
                        // Trimming takes off the line ending, which leaves for example "GET
                        // /control.png HTTP/1.1".
                        lines << QString::fromLatin1(socket->readLine().trimmed());
                    }
                });
            }
        });
    }
    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(server.serverPort()).arg(QLatin1String(path));
    }

    QTcpServer server;
    // Kept in order of arrival, which the markup test relies on when it compares the whole list.
    QStringList lines;
};

// Adds to the settings fixture what the MCP and Tools panes need: opening the window on a given
// tab, noting a server's keychain accounts, and looking up items and accessible elements. The
// window, engine, store and account list come from the base class.
class MCPSettingsDesktopTest : public SettingsWindowTest {
protected:
    // The window goes first, so it is not redrawn for the palette change; the default palette then
    // drops one that a test run had set, and the base class cleans up last.
    void TearDown() override
    {
        releaseWindow();
        QGuiApplication::setPalette(QPalette());
        SettingsWindowTest::TearDown();
    }

    // Call it as soon as a server's id is known, before further assertions: a failed ASSERT leaves
    // the test at once, and accounts not yet noted here would be missing from the list.
    void trackServer(const QUuid& id)
    {
        const QString text = RecordIdentity::uuidText(id);
        accounts << MCPOAuthProvider::tokensKey(text) << MCPOAuthProvider::clientInfoKey(text)
                 << MCPOAuthProvider::clientSecretKey(text);
    }

    // The tab is selected before the scene is shown, so the window comes up on that pane. A second
    // call in the same test destroys the first window: item pointers taken from it must not be
    // used afterwards.
    void openSettings(AppState::SettingsTab tab)
    {
        window.reset();
        appState->setSelectedSettingsTab(tab);
        showScene(*engine, window, kSettingsScene, QUrl(QStringLiteral("qrc:/tests/settings/McpScene.qml")),
                  {{QStringLiteral("kelmState"), QVariant::fromValue<QObject*>(appState.get())},
                   {QStringLiteral("tabList"), SceneWindows::settingsTabs()}});
    }

    // A visible item whose "text" is `text` (a picker's entry).
    QQuickItem* findText(const QString& text) const
    {
        // Walks the item tree level by level from the window's root, so the entry nearest the root
        // wins. The window must exist.
        QList<QQuickItem*> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            // The label inside an entry can carry the same text as the entry itself; asking for a
            // button gives the item that takes the click. The text must match exactly.
            if (item->isVisible() && item->property("text").toString() == text && item->inherits("QQuickAbstractButton"))
                return item;
            pending += item->childItems();
        }
        return nullptr;
    }

    // A missing item and an empty text both give an empty string, so this can be polled in
    // waitUntil before the item has been created.
    QString textOf(const char* objectName) const
    {
        QQuickItem* item = find(objectName);
        return item ? item->property("text").toString() : QString();
    }

    // Climbs from the name field to the nearest ancestor whose "viewModel" is of this type;
    // ancestors without one, or with another pane's view model, convert to null and are passed
    // over. Null when no server's form is shown.
    MCPServerDetailViewModel* detail() const
    {
        for (QQuickItem* item : findAll("serverNameField")) {
            for (QQuickItem* p = item; p; p = p->parentItem()) {
                if (auto* vm = p->property("viewModel").value<MCPServerDetailViewModel*>())
                    return vm;
            }
        }
        return nullptr;
    }

    // An empty `role` accepts any role, otherwise it must be equal. `words` may be any part of the
    // name or text, with case counting: "Everything, local" is found in "Everything, local,
    // Connected".
    static bool reads(const QList<QJsonObject>& elements, const QString& words, const QString& role = {})
    {
        for (const QJsonObject& e : elements) {
            if (!role.isEmpty() && e.value(QStringLiteral("role")).toString() != role)
                continue;
            if (e.value(QStringLiteral("name")).toString().contains(words)
                || e.value(QStringLiteral("text")).toString().contains(words))
                return true;
        }
        return false;
    }

    // One compact JSON object a line. It serves as the message of a failed check and as the text
    // that is searched for the hidden secret.
    static QString dumpText(const QList<QJsonObject>& elements)
    {
        QStringList lines;
        for (const QJsonObject& e : elements)
            lines << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
        return lines.join('\n');
    }

};

TEST_F(MCPSettingsDesktopTest, ALocalServerAddedThroughTheSheetConnectsWithItsTools)
{
    // Also declares `script`, the path of the reference server that is typed into the arguments
    // field below.
    KELM_REQUIRE_REFERENCE_SERVER(script);
    openSettings(AppState::SettingsTab::mcp);
    auto* pane = paneViewModel<MCPServersViewModel>("pane_mcp");
    ASSERT_TRUE(pane);
    ASSERT_TRUE(find("noSelection"));
    EXPECT_EQ(textOf("noSelection"), QStringLiteral("No Server Selected"));
    EXPECT_FALSE(find("deleteServerButton")->isEnabled());

    click(find("addServerButton"));
    ASSERT_TRUE(waitUntil([&] { return find("commandField") != nullptr; }));
    // Belongs to the open sheet: valid until the sheet closes after Return, and not used after
    // that.
    QQuickItem* confirm = find("confirmAddButton");
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_EQ(find("commandField")->property("placeholderText").toString(), QStringLiteral("npx"));
    click(find("nameField"));
    typeText(QStringLiteral("Everything"));
    click(find("commandField"));
    typeText(QStringLiteral("node"));
    click(find("argumentsField"));
    // The quotes keep a path with spaces together, so that node gets two arguments, the script and
    // "stdio".
    typeText(QStringLiteral("'%1' stdio").arg(script));
    EXPECT_TRUE(confirm->isEnabled());
    // This picture has one fixed name, unlike the themed ones below, so the dark run leaves it
    // alone instead of writing over the light one.
    if (!TestPictures::desktopIsDark())
        saveScreenshot(QStringLiteral("settings-add-mcp-server.png"));
    // Sent while the arguments field has the keyboard: Return must confirm the sheet from inside a
    // text field.
    pressKey(QStringLiteral("Return"));

    ASSERT_TRUE(waitUntil([&] { return pane->count() == 1; }));
    const QUuid id = pane->servers().at(0).id;
    trackServer(id);
    ASSERT_TRUE(waitUntil([&] { return find("commandField") == nullptr; })); // the sheet closed
    // Connecting means starting a node process and shaking hands with it, hence the long limit. If
    // it runs out, the message shows the status that the pane stopped at.
    ASSERT_TRUE(waitUntil([&] { return textOf("statusText") == QStringLiteral("Connected"); }, 30'000))
        << textOf("statusText").toStdString();
    // A lower bound, not an exact number, so the test does not depend on how many tools the
    // reference server offers.
    ASSERT_TRUE(waitUntil([&] { return findAll("detailToolRow").size() >= 5; }));
    EXPECT_EQ(find("serverDot")->property("status").toString(), QStringLiteral("connected"));
    EXPECT_TRUE(find("refreshToolsButton")->isEnabled());

    // A duplicate name is refused in the sheet.
    click(find("addServerButton"));
    ASSERT_TRUE(waitUntil([&] { return find("nameField") != nullptr; }));
    click(find("nameField"));
    // Differs from "Everything" in its first letter and the trailing space, so the check has to
    // ignore both case and outer spaces to refuse it.
    typeText(QStringLiteral("everything "));
    ASSERT_TRUE(waitUntil([&] { return find("duplicateMessage") != nullptr; }));
    EXPECT_EQ(textOf("duplicateMessage"), QStringLiteral("A server with this name or URL already exists."));
    pressKey(QStringLiteral("Return")); // refused
    // Closes the sheet after the refused Return. The wait below would also pass if Return had
    // closed it, so it is the count of 1 that shows no second server was added.
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return find("nameField") == nullptr; }));
    EXPECT_EQ(pane->count(), 1);

    // A secret typed in the environment shows masked once hidden.
    const QString value = secretValue(QStringLiteral("env"));
    QQuickItem* environment = find("environmentEditorArea");
    ASSERT_TRUE(environment);
    // The add sheet may still be fading out over the pane: click until the
    // field has the keyboard, so that no keystroke goes elsewhere.
    for (int attempt = 0; attempt < 5 && !environment->hasActiveFocus(); ++attempt) {
        click(environment);
        // The result is not needed, since the loop reads the focus again: up to five clicks, each
        // given two seconds.
        waitUntil([&] { return environment->hasActiveFocus(); }, 2000);
    }
    ASSERT_TRUE(environment->hasActiveFocus()) << "the environment field never took the keyboard";
    typeText(QStringLiteral("API_TOKEN=") + value);
    // The form has no save step here; the typed text has to reach the store by itself, some time
    // after the last key, so the store is polled.
    ASSERT_TRUE(waitUntil([&] {
        return store->fetchMCPServerConfig(id)->environmentVars == QStringLiteral("API_TOKEN=") + value;
    })) << "stored: " << store->fetchMCPServerConfig(id)->environmentVars.value_or(QString()).toStdString();
    // The field was readable while the secret was typed, so this click hides it. Its text must
    // then no longer hold the value, and it must be read-only, so that keys cannot edit the mask.
    click(find("environmentEditorReveal")); // hide
    EXPECT_FALSE(environment->property("text").toString().contains(value));
    EXPECT_TRUE(environment->property("readOnly").toBool());

    // What a screen reader finds.
    const QList<QJsonObject> elements = accessibleElements();
    const QString dump = dumpText(elements);
    EXPECT_TRUE(reads(elements, QStringLiteral("Everything, local, Connected"))) << dump.toStdString();
    EXPECT_TRUE(reads(elements, QStringLiteral("Reconnect"), QStringLiteral("push button"))) << dump.toStdString();
    EXPECT_TRUE(reads(elements, QStringLiteral("Add Server"))) << dump.toStdString();
    EXPECT_TRUE(reads(elements, QStringLiteral("echo"))) << dump.toStdString();
    // Searches the whole dump, not just the editor's element, since the value could surface in
    // another element's name or text.
    EXPECT_FALSE(dump.contains(value)) << "the hidden value reached the accessibility bus";

    // Light or dark as the desktop hands over its palette (the "_dark" run).
    settle(300);
    saveScreenshot(TestPictures::themedName(QStringLiteral("settings-mcp-local")));

    // Deleting: no process and no row left.
    const qint64 pid = appState->mcpManager()->serverProcessId(id);
    // Read before the deletion, because the manager cannot be asked for the process of a server
    // that is gone. The check above 0 matters too: without a real process the last expectation
    // would prove nothing.
    ASSERT_GT(pid, 0);
    click(find("deleteServerButton"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 0; }, 20'000));
    ASSERT_TRUE(find("noSelection"));
    // The row may vanish before the process has ended, so its end is waited for separately.
    EXPECT_TRUE(waitUntil([&] { return !mcptest::alive(pid); }));
}

TEST_F(MCPSettingsDesktopTest, ARemoteServerSignsInThroughTheBrowserAndIsDeletedWithItsItems)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startOAuthServer()) << peer.errors().toStdString();
    // This test process is the running Kelm that the callback's second start
    // hands over to.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    // A runtime directory has to be accessible to its owner alone. A private one also keeps this
    // test apart from a Kelm running in the user's own session.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstance instance;
    // Comes after XDG_RUNTIME_DIR is set and before the browser can start `kelm`: this process
    // must already be the primary one when the second start looks for it.
    ASSERT_EQ(instance.claim({}), SingleInstance::Outcome::primary);
    // Closes the circle of the sign-in: the second start sends its arguments here, and the shared
    // router takes the callback from them to the sign-in that is waiting.
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &instance,
                     [](const QStringList& arguments) { OAuthCallbackRouter::shared().handleArguments(arguments); });
    BrowserStandIn browser;
    // The handler holds for the whole process and keeps a pointer to a local object, so it has to
    // be removed before `browser` goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    // Declared after `browser` and `instance`, so it runs before they are destroyed, also when an
    // ASSERT leaves the test early. The handler goes first, then the scripts get up to five
    // seconds each to end.
    const auto restore = qScopeGuard([&] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        for (QProcess* process : std::as_const(browser.browsers))
            process->waitForFinished(5000);
        qputenv("XDG_RUNTIME_DIR", previousRuntime);
    });

    openSettings(AppState::SettingsTab::mcp);
    auto* pane = paneViewModel<MCPServersViewModel>("pane_mcp");
    ASSERT_TRUE(pane);
    click(find("addServerButton"));
    ASSERT_TRUE(waitUntil([&] { return find("nameField") != nullptr; }));
    click(find("nameField"));
    typeText(QStringLiteral("Team tools"));
    click(find("typePicker"));
    // The picker's entries can be found once its list is open, so the click on the entry waits for
    // that.
    ASSERT_TRUE(waitUntil([&] { return findText(QStringLiteral("Remote (HTTP)")) != nullptr; }));
    click(findText(QStringLiteral("Remote (HTTP)")));
    ASSERT_TRUE(waitUntil([&] { return find("urlField") != nullptr; }));
    // Changing the type swaps the fields: the command of a local server gives way to the URL.
    EXPECT_EQ(find("commandField"), nullptr);
    click(find("urlField"));
    typeText(peer.url().toString());
    click(find("confirmAddButton"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 1; }));
    const QUuid id = pane->servers().at(0).id;
    trackServer(id);
    EXPECT_EQ(pane->servers().at(0).serverType, MCPServerType::remote);
    EXPECT_EQ(pane->servers().at(0).url, peer.url().toString());

    ASSERT_TRUE(waitUntil([&] { return find("oauthEnabledSwitch") != nullptr; }));
    EXPECT_EQ(textOf("serverTypeLabel"), QStringLiteral("Remote (HTTP)"));
    EXPECT_EQ(find("serverCommandField"), nullptr);
    EXPECT_EQ(find("authorizeButton"), nullptr); // OAuth is off
    click(find("oauthEnabledSwitch"));
    ASSERT_TRUE(waitUntil([&] { return find("authorizeButton") != nullptr; }));
    // The switch writes to the store without a save step, just as the environment field does.
    EXPECT_TRUE(store->fetchMCPServerConfig(id)->oauthEnabled);
    EXPECT_EQ(textOf("oauthStatusText"), QStringLiteral("Not authorized"));
    EXPECT_EQ(find("revokeButton"), nullptr);

    MCPServerDetailViewModel* form = detail();
    ASSERT_TRUE(form);
    // The authorizing state can come and go while the wait below sleeps between two looks, so it
    // is caught from the signal. One emission that finds both the state and its row is enough.
    bool sawAuthorizing = false;
    QObject::connect(form, &MCPServerDetailViewModel::oauthChanged, form, [&] {
        if (form->oauthIsAuthorizing() && find("authorizingRow"))
            sawAuthorizing = true;
    });
    click(find("authorizeButton"));
    // The limit covers the whole round trip: the browser script, its redirects, the second start
    // of `kelm` and the exchange for tokens.
    ASSERT_TRUE(waitUntil([&] { return textOf("oauthStatusText") == QStringLiteral("Authorized"); }, 60'000))
        << textOf("oauthErrorText").toStdString();
    EXPECT_TRUE(sawAuthorizing);
    EXPECT_EQ(browser.opened.size(), 1);
    EXPECT_TRUE(find("revokeButton"));
    EXPECT_EQ(find("authorizingRow"), nullptr);
    EXPECT_TRUE(storedKey(MCPOAuthProvider::tokensKey(RecordIdentity::uuidText(id))));
    // Nothing is clicked in between: a finished sign-in has to lead to a connection by itself.
    ASSERT_TRUE(waitUntil([&] { return textOf("statusText") == QStringLiteral("Connected"); }, 30'000))
        << textOf("statusText").toStdString();
    ASSERT_TRUE(waitUntil([&] { return findAll("detailToolRow").size() == 2; }));

    // Light or dark as the desktop hands over its palette (the "_dark" run).
    settle(300);
    saveScreenshot(TestPictures::themedName(QStringLiteral("settings-mcp-remote")));

    // Deleting it: the connection and every keychain item go.
    click(find("deleteServerButton"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 0; }, 20'000));
    const QString text = RecordIdentity::uuidText(id);
    // The same three accounts that trackServer notes. A nullopt means that the item does not
    // exist, which is stricter than an empty value.
    for (const QString& account : {MCPOAuthProvider::tokensKey(text), MCPOAuthProvider::clientInfoKey(text),
                                   MCPOAuthProvider::clientSecretKey(text)})
        EXPECT_EQ(storedKey(account), std::nullopt) << account.toStdString();
    EXPECT_EQ(appState->mcpManager()->connectionStatus(id), MCPConnectionStatus::disconnected());
}

// Fills the store and connects through the manager instead of the sheet, so that the pane opens on
// a known state: one connected server with seven tools and one that is switched off.
TEST_F(MCPSettingsDesktopTest, TheToolsPaneCountsSwitchesAndListsServersByName)
{
    const MCPServerConfig probe(QStringLiteral("Probe server"), MCPServerType::local, mcptest::testServer());
    ASSERT_TRUE(store->save(probe));
    trackServer(probe.id);
    // Saved second but first by name, which is what the order check below needs. It is disabled
    // and never connected here, so its card has no tools to show.
    MCPServerConfig idle(QStringLiteral("Archive (off)"), MCPServerType::local, QStringLiteral("/bin/false"));
    idle.isEnabled = false;
    ASSERT_TRUE(store->save(idle));
    trackServer(idle.id);
    MCPManager* mcp = appState->mcpManager();
    // The manager gets the stored list first, so it knows both servers by the time one of them
    // connects and the pane is built.
    mcp->setServerConfigs(store->fetchMCPServerConfigs());
    mcptest::await(mcp->connectServer(probe));
    ASSERT_EQ(mcp->connectionStatus(probe.id), MCPConnectionStatus::connected());

    openSettings(AppState::SettingsTab::tools);
    auto* tools = paneViewModel<SystemToolsViewModel>("pane_tools");
    ASSERT_TRUE(tools);
    ASSERT_EQ(findAll("categoryCard").size(), appState->systemToolManager()->categories().size());
    QList<QQuickItem*> servers = findAll("serverCard");
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers.at(0)->property("title").toString(), QStringLiteral("Archive (off)"));
    EXPECT_EQ(servers.at(1)->property("title").toString(), QStringLiteral("Probe server"));
    EXPECT_FALSE(servers.at(0)->property("hasTools").toBool());
    // Tools switched on over tools offered; with no stored choice all seven count as on.
    EXPECT_EQ(servers.at(1)->property("countText").toString(), QStringLiteral("7/7"));

    QQuickItem* commands = nullptr;
    for (QQuickItem* card : findAll("categoryCard")) {
        if (card->property("title").toString() == QStringLiteral("Commands"))
            commands = card;
    }
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->property("countText").toString(), QStringLiteral("2/2"));
    EXPECT_TRUE(commands->property("allEnabled").toBool());
    EXPECT_TRUE(findAll("toolRow").isEmpty()); // every card starts collapsed

    // The header's switch sets the category's tools and leaves the card as it is.
    QQuickItem* commandsSwitch = nullptr;
    // Each card's parts carry the same object names, so a part is picked by asking whether the
    // card is its ancestor. The same pattern returns for headers, bodies and tool switches.
    for (QQuickItem* s : findAll("cardSwitch")) {
        if (commands->isAncestorOf(s))
            commandsSwitch = s;
    }
    ASSERT_TRUE(commandsSwitch);
    click(commandsSwitch);
    ASSERT_TRUE(waitUntil([&] { return commands->property("countText").toString() == QStringLiteral("0/2"); }));
    EXPECT_FALSE(appState->systemToolManager()->isEnabled(QStringLiteral("create_command")));
    // The switch sits in the header, and a click on the header opens the card; this shows that the
    // switch keeps the click to itself.
    EXPECT_FALSE(commands->property("expanded").toBool());
    click(commandsSwitch);
    ASSERT_TRUE(waitUntil([&] { return commands->property("countText").toString() == QStringLiteral("2/2"); }));
    EXPECT_TRUE(appState->systemToolManager()->isEnabled(QStringLiteral("edit_command")));
    EXPECT_FALSE(commands->property("expanded").toBool());

    // Expand "System" and switch one tool on with the pointer.
    QQuickItem* system = nullptr;
    for (QQuickItem* card : findAll("categoryCard")) {
        if (card->property("title").toString() == QStringLiteral("System"))
            system = card;
    }
    ASSERT_TRUE(system);
    QQuickItem* header = nullptr;
    for (QQuickItem* h : findAll("cardHeader")) {
        if (system->isAncestorOf(h))
            header = h;
    }
    // A card opens by growing: its switches hold still once it is open.
    const auto opened = [&](QQuickItem* card) {
        // Compares the body's height with the height it wants. With 120 wanted, 60 is still
        // growing and 119.7 counts as open; the test for above 0 rules out a body that is still
        // empty. False as well while the card has no body.
        for (QQuickItem* body : findAll("cardBody")) {
            if (card->isAncestorOf(body))
                return body->height() > 0 && std::abs(body->height() - body->implicitHeight()) < 0.5;
        }
        return false;
    };
    click(header);
    // The other cards are still closed, so these switches belong to System. They exist before the
    // card has finished growing, and a click aimed at a moving switch could miss, hence the second
    // wait.
    ASSERT_TRUE(waitUntil([&] { return findAll("toolSwitch").size() >= 3; }));
    ASSERT_TRUE(waitUntil([&] { return opened(system); })) << "the System card did not open";
    QQuickItem* firstSwitch = findAll("toolSwitch").first();
    ASSERT_TRUE(system->isAncestorOf(firstSwitch));
    // Ties the pane's order to the manager's: the first switch shown has to belong to the first
    // tool of the category, or the next check fails.
    const QString firstTool = appState->systemToolManager()->tools(QStringLiteral("System")).first().name;
    click(firstSwitch);
    EXPECT_TRUE(appState->systemToolManager()->isEnabled(firstTool));
    // One after a single click, so the System tools start switched off, unlike those of Commands.
    EXPECT_EQ(system->property("enabledCount").toInt(), 1);

    // The server's card expanded too, with a tool off.
    QQuickItem* serverHeader = nullptr;
    for (QQuickItem* h : findAll("cardHeader")) {
        if (servers.at(1)->isAncestorOf(h))
            serverHeader = h;
    }
    click(serverHeader);
    ASSERT_TRUE(waitUntil([&] {
        // The System card is still open and has switches of its own, so the ones inside the
        // server's card are counted, not the total.
        int inServer = 0;
        for (QQuickItem* s : findAll("toolSwitch"))
            inServer += servers.at(1)->isAncestorOf(s) ? 1 : 0;
        return inServer == 7;
    }));
    ASSERT_TRUE(waitUntil([&] { return opened(servers.at(1)); })) << "the server's card did not open";
    for (QQuickItem* s : findAll("toolSwitch")) {
        if (servers.at(1)->isAncestorOf(s)) {
            click(s); // the first by name: "Zulu" sorts before the small letters
            break;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return servers.at(1)->property("countText").toString() == QStringLiteral("6/7"); }));
    // The fallback is true, so a missing entry fails the check: the store must hold an explicit
    // false for this tool.
    EXPECT_EQ(store->fetchMCPServerConfig(probe.id)->toolStates().value(QStringLiteral("Zulu"), true), false);

    const QList<QJsonObject> elements = accessibleElements();
    const QString dump = dumpText(elements);
    EXPECT_TRUE(reads(elements, QStringLiteral("Commands, 2/2 tools on"))) << dump.toStdString();
    EXPECT_TRUE(reads(elements, QStringLiteral("Probe server, MCP, Connected"))) << dump.toStdString();
    EXPECT_TRUE(reads(elements, firstTool)) << dump.toStdString();

    // Light or dark as the desktop hands over its palette (the "_dark" run).
    settle(300);
    saveScreenshot(TestPictures::themedName(QStringLiteral("settings-tools")));
}

} // namespace

// What an MCP server sends is text, drawn as it is: markup in a tool's name
// or description, in the error of its start or in its name fetches nothing
// and draws nothing of its own, in the MCP pane and in the Tools pane.
TEST_F(MCPSettingsDesktopTest, MarkupFromAServerIsShownAsTextAndFetchesNothing)
{
    RequestLog web;
    ASSERT_TRUE(web.server.isListening());
    // Drawn as markup this would be three large letters, far from the width of the full string,
    // which is what the width check below detects.
    const QString bigName = QStringLiteral("<font size=7 color=red>BIG</font>");
    // Each text points to a different path on the log, so a request that does come in names the
    // text that caused it.
    const QString description = QStringLiteral("<img src=\"%1\">Reads files").arg(web.url("desc.png"));
    const QString toolsFile = home.filePath(QStringLiteral("tools.jsonl"));
    {
        // The inner block closes the file, and so writes it out, before the server process reads
        // it.
        QFile f(toolsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"name", bigName}, {"description", description}}).toJson(QJsonDocument::Compact));
    }
    // The worst case for a status line: drawn as markup, a failed server would read "Connected" in
    // green.
    const QString errorText = QStringLiteral("<img src=\"%1\"><font color=green>Connected</font>").arg(web.url("error.png"));
    const QString errorFile = home.filePath(QStringLiteral("init-error.txt"));
    {
        QFile f(errorFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(errorText.toUtf8());
    }
    const QString goodName = QStringLiteral("<img src=\"%1\"><b>Files</b>").arg(web.url("name.png"));
    const QString badName = QStringLiteral("<h1>Broken</h1>");
    const MCPServerConfig good(goodName, MCPServerType::local, mcptest::testServer(),
                               QStringLiteral("--tools-file ") + toolsFile);
    const MCPServerConfig bad(badName, MCPServerType::local, mcptest::testServer(),
                              QStringLiteral("--init-error-file ") + errorFile);
    for (const MCPServerConfig& c : {good, bad}) {
        ASSERT_TRUE(store->save(c));
        trackServer(c.id);
    }
    MCPManager* mcp = appState->mcpManager();
    mcp->setServerConfigs(store->fetchMCPServerConfigs());
    mcptest::await(mcp->connectServer(good));
    ASSERT_EQ(mcp->connectionStatus(good.id), MCPConnectionStatus::connected());
    mcptest::await(mcp->connectServer(bad));
    // This server has to fail its start, because its error text reaches the status line through
    // that failure.
    ASSERT_NE(mcp->connectionStatus(bad.id), MCPConnectionStatus::connected());

    // Every visible text item that shows `text` draws it as plain text: as
    // wide as the characters themselves, on one line.
    const auto shownLiterally = [&](const QString& text, const char* where) {
        int seen = 0;
        QList<QQuickItem*> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            // Children are queued before the item is judged, so texts below an item that does not
            // match are still reached.
            pending += item->childItems();
            if (!item->isVisible() || !item->inherits("QQuickText") || !item->property("text").toString().contains(text))
                continue;
            ++seen;
            const QString shown = item->property("text").toString();
            // Measured over the item's whole text, not just `text`, since the item may put other
            // words around it. Markup that was interpreted would lose its tags and so come out at
            // another width; 3 pixels allow for rounding.
            const qreal natural = QFontMetricsF(item->property("font").value<QFont>()).horizontalAdvance(shown);
            EXPECT_NEAR(item->implicitWidth(), natural, 3.0) << where << ": " << shown.toStdString();
        }
        // Without this a pane that shows the text nowhere would pass, as no width would have been
        // compared.
        EXPECT_GT(seen, 0) << where << ": nothing shows " << text.toStdString();
    };

    openSettings(AppState::SettingsTab::mcp);
    auto* pane = paneViewModel<MCPServersViewModel>("pane_mcp");
    ASSERT_TRUE(pane);
    shownLiterally(goodName, "the server list");
    shownLiterally(badName, "the server list");
    pane->select(RecordIdentity::uuidText(good.id));
    ASSERT_TRUE(waitUntil([&] { return find("detailToolRow") != nullptr; }));
    // Waits for a drawn frame, so that the new rows have their final text and size before they are
    // measured.
    ASSERT_TRUE(waitForFrame(window.get()));
    shownLiterally(bigName, "the server's tools");
    shownLiterally(description, "the server's tools");
    pane->select(RecordIdentity::uuidText(bad.id));
    // The file name inside the error text serves as the sign that the failed server's status has
    // arrived; finding it in the text does not mean it was loaded.
    ASSERT_TRUE(waitUntil([&] { return textOf("statusText").contains(QStringLiteral("error.png")); }))
        << textOf("statusText").toStdString();
    ASSERT_TRUE(waitForFrame(window.get()));
    shownLiterally(errorText, "the status line");

    // Replaces the window, so `pane` and the items found so far are not used from here on.
    openSettings(AppState::SettingsTab::tools);
    QQuickItem* card = nullptr;
    for (QQuickItem* c : findAll("serverCard")) {
        if (c->property("title").toString() == goodName)
            card = c;
    }
    ASSERT_TRUE(card);
    for (QQuickItem* h : findAll("cardHeader")) {
        if (card->isAncestorOf(h))
            click(h);
    }
    // Looks for a row inside this card, since rows of another card would not show that this one
    // has opened.
    ASSERT_TRUE(waitUntil([&] {
        for (QQuickItem* row : findAll("toolRow")) {
            if (card->isAncestorOf(row))
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(waitForFrame(window.get()));
    shownLiterally(goodName, "the Tools pane");
    shownLiterally(bigName, "the Tools pane");
    shownLiterally(description, "the Tools pane");

    // A rich text that does load an image, drawn last: once its request has
    // come, any image the texts above had asked for would have come first.
    QQmlComponent probe(engine.get());
    // Also proves the log itself: an empty list could mean that requests go unnoticed, whereas
    // this one has to appear.
    probe.setData(QStringLiteral("import QtQuick\nText { textFormat: Text.RichText; text: '<img src=\"%1\">' }")
                      .arg(web.url("control.png"))
                      .toUtf8(),
                  QUrl());
    std::unique_ptr<QObject> control(probe.create());
    ASSERT_TRUE(control) << probe.errorString().toStdString();
    // Puts the text into the window so that it is drawn. This sets the visual parent and not the
    // owner: `control` still deletes it at the end of the test, while the window is alive.
    qobject_cast<QQuickItem*>(control.get())->setParentItem(window->contentItem());
    ASSERT_TRUE(waitUntil([&] { return !web.lines.isEmpty(); }, 20'000));
    // Compares the whole list, so a single earlier request for desc.png, error.png or name.png
    // would make it fail.
    EXPECT_EQ(web.lines, QStringList{QStringLiteral("GET /control.png HTTP/1.1")});
}

#include "MCPSettingsDesktopTest.moc"
