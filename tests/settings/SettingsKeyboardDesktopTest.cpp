// The settings window as a keyboard user and a screen reader meet it, in a
// real window under the test session's X server, driven by real key events
// (xdotool) and read over the accessibility bus: the lists, sheets and forms
// of every pane reached with Tab, the arrow keys, Return and Delete; a name
// for every control a screen reader can focus; the focused control scrolled
// into view. And a keychain that is slow or locked while the window closes:
// an add and a delete, once started, still finish with record and key.
// Takes the picture settings-list-focus.png (TestPictures).
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"
#include "Features/Settings/Models/AddProviderViewModel.h"
#include "Features/Settings/Models/ProvidersViewModel.h"
#include "Features/Settings/SettingsWork.h"
#include "platform/secret/SecretStore.h"

#include "SecretServiceKit.h"
#include "SettingsWindowTest.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include <chrono>
#include <functional>

using namespace settingstest;
using namespace std::chrono_literals;
namespace kit = SecretServiceKit;

namespace {

// Holds the Secret Service's process stopped while it lives, with a time
// limit long enough that the calls made meanwhile wait for it instead of
// failing: a keychain that is slow to answer.
class SlowSecretService {
public:
    SlowSecretService() { secret::setTimeLimitsForTesting(60s, 60s, 60s); }
    ~SlowSecretService()
    {
        answer();
        secret::setTimeLimitsForTesting(0ms, 0ms);
    }
    bool stopped() const { return m_service.stopped(); }
    // The service goes on, and answers what waited.
    void answer() { m_service.resume(); }

private:
    kit::StoppedService m_service;
};

class SettingsKeyboardTest : public SettingsWindowTest {
protected:
    void SetUp() override
    {
        SettingsWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        appState->mcpManager()->setTimeLimit(std::chrono::milliseconds(2000));
    }

    void TearDown() override
    {
        releaseWindow();
        if (!lockedCollection.isEmpty()) {
            kit::setDefaultCollection(defaultCollection);
            kit::unlockCollection(lockedCollection, "kelm-test");
            kit::deleteCollection(lockedCollection);
        }
        SettingsWindowTest::TearDown();
    }

    void openSettings(AppState::SettingsTab tab)
    {
        window.reset();
        appState->setSelectedSettingsTab(tab);
        ASSERT_NO_FATAL_FAILURE(showScene(*engine, window, kSettingsScene,
                                          QUrl(QStringLiteral("qrc:/tests/settings/KeyboardScene.qml")),
                                          {{QStringLiteral("kelmState"), QVariant::fromValue<QObject*>(appState.get())},
                                           {QStringLiteral("tabList"), SceneWindows::settingsTabs()}}));
    }

    // Presses Tab until `item` has the keyboard; fails when a round of the
    // whole chain never reaches it.
    void tabTo(QQuickItem* item, int most = 60)
    {
        ASSERT_TRUE(item);
        for (int i = 0; i < most && !item->hasActiveFocus(); ++i)
            pressKey(QStringLiteral("Tab"));
        ASSERT_TRUE(item->hasActiveFocus()) << "Tab never reached " << item->objectName().toStdString()
                                            << "; the focus is on "
                                            << (window->activeFocusItem()
                                                    ? window->activeFocusItem()->metaObject()->className()
                                                    : "nothing");
    }

    QQuickItem* tile(const QString& kindName) const
    {
        for (QQuickItem* item : findAll("kindTile")) {
            if (item->property("modelData").toMap().value(QStringLiteral("name")).toString() == kindName)
                return item;
        }
        return nullptr;
    }

    QQuickItem* rowNamed(const char* objectName, const char* nameProperty, const QString& name) const
    {
        for (QQuickItem* item : findAll(objectName)) {
            if (item->property(nameProperty).toString() == name)
                return item;
        }
        return nullptr;
    }

    static bool has(const QJsonObject& element, const char* state)
    {
        return element.value(QStringLiteral("states")).toVariant().toStringList().contains(QLatin1String(state));
    }

    static QString describe(const QJsonObject& e)
    {
        return QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
    }

    // Where a key pressed now would go, for a wait after a key that ran
    // out: a window without the focus, a control holding it, or a popup
    // (open or still opening) that could have taken it.
    std::string whereKeysGo() const
    {
        QStringList parts;
        parts << QStringLiteral("window active: %1, the application's focus window: %2")
                     .arg(window->isActive() ? "yes" : "no", QGuiApplication::focusWindow() == window.get() ? "yes" : "no");
        const QQuickItem* focus = window->activeFocusItem();
        parts << QStringLiteral("focus on: %1 \"%2\"")
                     .arg(focus ? QString::fromLatin1(focus->metaObject()->className()) : QStringLiteral("nothing"),
                          focus ? focus->objectName() : QString());
        const std::function<void(QQuickItem*)> popups = [&](QQuickItem* item) {
            for (QQuickItem* child : item->childItems()) {
                if (child->isVisible() && QByteArray(child->metaObject()->className()).contains("PopupItem")) {
                    const QObject* popup = child->parent();
                    parts << QStringLiteral("popup %1 \"%2\" opened: %3")
                                 .arg(QString::fromLatin1(popup ? popup->metaObject()->className() : "?"),
                                      popup ? popup->property("title").toString() : QString(),
                                      popup && popup->property("opened").toBool() ? "yes" : "no");
                }
                popups(child);
            }
        };
        popups(window->contentItem());
        return parts.join(QStringLiteral("; ")).toStdString();
    }

    // Every control a screen reader can move to that shows has a name; what
    // it read is returned for further checks.
    QList<QJsonObject> expectEveryFocusableControlNamed(const char* where)
    {
        const QList<QJsonObject> elements = accessibleElements();
        expectNamed(elements, where);
        return elements;
    }

    void expectNamed(const QList<QJsonObject>& elements, const char* where)
    {
        ASSERT_FALSE(elements.isEmpty()) << where << ": nothing on the accessibility bus";
        int focusable = 0;
        // The roles of the element's ancestors, by depth.
        QStringList ancestors;
        for (const QJsonObject& e : elements) {
            const int depth = e.value(QStringLiteral("depth")).toInt();
            ancestors = ancestors.mid(0, depth);
            const bool inComboBox = ancestors.contains(QStringLiteral("combo box"));
            ancestors << e.value(QStringLiteral("role")).toString();
            if (!has(e, "focusable") || !has(e, "showing"))
                continue;
            // Scroll bars are never in the Tab chain (the bus calls them
            // focusable by their role), and a combo box's text is read with
            // the box's name.
            if (e.value(QStringLiteral("role")).toString() == QLatin1String("scroll bar") || inComboBox)
                continue;
            ++focusable;
            EXPECT_FALSE(e.value(QStringLiteral("name")).toString().trimmed().isEmpty())
                << where << ": a control without a name: " << describe(e).toStdString();
        }
        EXPECT_GT(focusable, 0) << where;
    }

    // Opens a sheet with its button and checks a screen reader meets it as a
    // dialog with its name; Escape closes it again.
    void expectSheetIsNamedDialog(const char* button, const char* fieldInSheet, const QString& name)
    {
        SCOPED_TRACE(name.toStdString());
        click(find(button));
        ASSERT_TRUE(waitUntil([&] { return find(fieldInSheet) != nullptr; }));
        const QList<QJsonObject> elements = expectEveryFocusableControlNamed(name.toUtf8().constData());
        EXPECT_TRUE(element(elements, QStringLiteral("dialog"), name));
        pressKey(QStringLiteral("Escape"));
        ASSERT_TRUE(waitUntil([&] { return find(fieldInSheet) == nullptr; })) << whereKeysGo();
    }

    static std::optional<QJsonObject> element(const QList<QJsonObject>& elements, const QString& role,
                                              const QString& name)
    {
        for (const QJsonObject& e : elements) {
            if (e.value(QStringLiteral("role")).toString() == role && e.value(QStringLiteral("name")).toString() == name)
                return e;
        }
        return std::nullopt;
    }

    // A collection of the keyring made the default one and locked, with a
    // prompt nobody can answer: what asks for it is refused.
    QString lockDefaultCollection()
    {
        defaultCollection = kit::defaultCollection();
        lockedCollection = kit::createCollection(QStringLiteral("Kelm locked ") + QUuid::createUuid().toString(), "kelm-test");
        EXPECT_FALSE(lockedCollection.isEmpty());
        EXPECT_TRUE(kit::setDefaultCollection(lockedCollection));
        return lockedCollection;
    }

    QString defaultCollection;
    QString lockedCollection;
};

TEST_F(SettingsKeyboardTest, TheKeyboardAloneAddsSelectsEditsAndDeletesAProvider)
{
    const ProviderConfig old = seed(ProviderType::anthropic, QStringLiteral("Old"), true, secretValue());
    openSettings(AppState::SettingsTab::models);
    auto* pane = paneViewModel<ProvidersViewModel>("pane_models");
    ASSERT_TRUE(pane);

    // The list takes the focus and shows it on its row; Return selects.
    tabTo(find("providerList"));
    QQuickItem* oldRow = rowNamed("providerRow", "displayName", QStringLiteral("Old"));
    ASSERT_TRUE(oldRow);
    ASSERT_TRUE(waitUntil([&] { return oldRow->property("showsFocusRing").toBool(); }));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return pane->selectedProviderId() == RecordIdentity::uuidText(old.id); }));
    ASSERT_TRUE(waitUntil([&] { return find("displayNameField") != nullptr; }));

    // "+" with the keyboard; the kinds are one stop, moved through with the
    // arrow keys: five rows down from OpenAI is Ollama, which needs no key.
    tabTo(find("addProviderButton"));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) != nullptr; }));
    tabTo(tile(QStringLiteral("OpenAI")));
    for (int i = 0; i < 5; ++i)
        pressKey(QStringLiteral("Down"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Ollama"))->hasActiveFocus(); }));
    EXPECT_TRUE(tile(QStringLiteral("Ollama"))->property("isSelected").toBool());
    ASSERT_TRUE(waitUntil([&] { return find("confirmAddButton")->isEnabled(); }));
    // Return on a kind only picks it; on "Add Provider" it adds.
    pressKey(QStringLiteral("Return"));
    settle(200);
    EXPECT_EQ(pane->count(), 1);
    EXPECT_TRUE(tile(QStringLiteral("Ollama"))->property("checked").toBool()) << "the kind stays checked";
    tabTo(find("confirmAddButton"));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 2 && tile(QStringLiteral("OpenAI")) == nullptr; }));
    const ProviderConfig added = pane->providers().at(1);
    track(added.id);
    EXPECT_EQ(added.providerType, ProviderType::ollama);
    EXPECT_EQ(pane->selectedProviderId(), RecordIdentity::uuidText(added.id));
    EXPECT_EQ(pane->errorText(), QString()) << "a kind with no key has nothing missing in the keychain";

    // Its form, by Tab: typing is stored.
    ASSERT_TRUE(waitUntil([&] { return find("displayNameField") != nullptr; }));
    tabTo(find("displayNameField"));
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral(" here"));
    EXPECT_EQ(stored(added.id)->displayName, QStringLiteral("Ollama here"));
    // Made inactive and active again with Space on its switch.
    tabTo(find("activeSwitch"));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return !stored(added.id)->isActive; }));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return stored(added.id)->isActive; }));

    // Back in the list, the focus ring is on the selected row; Up and
    // Delete delete the other one, as "−" would, key and all.
    tabTo(find("providerList"));
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* row = rowNamed("providerRow", "displayName", QStringLiteral("Ollama here"));
        return row && row->property("showsFocusRing").toBool();
    }));
    saveScreenshot("settings-list-focus.png");
    pressKey(QStringLiteral("Up"));
    pressKey(QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 1; }));
    EXPECT_EQ(stored(old.id), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return storedKey(old.id) == std::nullopt; }));
    EXPECT_TRUE(stored(added.id));
    // The keyboard stays in the list, and the ring shows where: on the row
    // that took the deleted one's place.
    EXPECT_TRUE(find("providerList")->hasActiveFocus());
    EXPECT_TRUE(waitUntil([&] {
        QQuickItem* row = rowNamed("providerRow", "displayName", QStringLiteral("Ollama here"));
        return row && row->property("showsFocusRing").toBool();
    })) << "no focus ring after Delete";
}

TEST_F(SettingsKeyboardTest, TheKeyboardAloneAddsSelectsEditsAndDeletesAnMCPServerAndACommand)
{
    openSettings(AppState::SettingsTab::mcp);
    auto* servers = paneViewModel<MCPServersViewModel>("pane_mcp");
    ASSERT_TRUE(servers);

    tabTo(find("addServerButton"));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return find("nameField") != nullptr; }));
    tabTo(find("nameField"));
    typeText(QStringLiteral("Keys"));
    tabTo(find("commandField"));
    typeText(QStringLiteral("/bin/true"));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return servers->count() == 1 && find("nameField") == nullptr; }));
    const MCPServerConfig server = servers->servers().at(0);
    accounts << QStringLiteral("mcp-oauth-tokens-") + RecordIdentity::uuidText(server.id);
    EXPECT_EQ(server.name, QStringLiteral("Keys"));

    ASSERT_TRUE(waitUntil([&] { return find("serverNameField") != nullptr; }));
    tabTo(find("serverNameField"));
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral(" 2"));
    EXPECT_EQ(store->fetchMCPServerConfig(server.id)->name, QStringLiteral("Keys 2"));

    // Select with Space after a round through the list, then delete.
    tabTo(find("serverList"));
    pressKey(QStringLiteral("space"));
    EXPECT_EQ(servers->selectedServerId(), RecordIdentity::uuidText(server.id));
    pressKey(QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return servers->count() == 0; }, 20'000));
    EXPECT_EQ(store->fetchMCPServerConfig(server.id), std::nullopt);

    // The Commands pane: add, edit, pick the first command and delete it.
    Command first(QStringLiteral("First"), QStringLiteral("Prompt"), OutputMode::showInChat);
    ASSERT_TRUE(store->save(first));
    appState->setSelectedSettingsTab(AppState::SettingsTab::commands);
    ASSERT_TRUE(waitUntil([&] { return paneViewModel<CommandsViewModel>("pane_commands") != nullptr; }));
    auto* commands = paneViewModel<CommandsViewModel>("pane_commands");
    ASSERT_TRUE(waitUntil([&] { return find("addCommandButton") != nullptr; }));
    tabTo(find("addCommandButton"));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return find("newCommandName") != nullptr; }));
    tabTo(find("newCommandName"));
    typeText(QStringLiteral("Second"));
    tabTo(find("createCommandButton"));
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return commands->count() == 2 && find("newCommandName") == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return find("commandNameField") != nullptr; }));
    tabTo(find("commandNameField"));
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral(" one"));
    EXPECT_EQ(store->fetchCommands().at(1).name, QStringLiteral("Second one"));

    tabTo(find("commandList"));
    pressKey(QStringLiteral("Home"));
    pressKey(QStringLiteral("Return"));
    EXPECT_EQ(commands->selectedCommandId(), RecordIdentity::uuidText(first.id));
    pressKey(QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return commands->count() == 1; }));
    EXPECT_EQ(store->fetchCommand(first.id), std::nullopt);
    EXPECT_EQ(store->fetchCommands().at(0).name, QStringLiteral("Second one"));
}

TEST_F(SettingsKeyboardTest, EveryFocusableControlOfEachPaneHasANameAndRowsAndKindsSayTheirState)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    const ProviderConfig active = seed(ProviderType::anthropic, QStringLiteral("Work"), true, secretValue());
    seed(ProviderType::openai, QStringLiteral("Home"), false, secretValue());
    MCPServerConfig server(QStringLiteral("Files"), MCPServerType::local, QStringLiteral("/bin/true"), std::nullopt);
    server.isEnabled = false;
    ASSERT_TRUE(store->save(server));
    MCPServerConfig remote(QStringLiteral("Remote"), MCPServerType::remote, std::nullopt, std::nullopt,
                           QStringLiteral("http://127.0.0.1:9/mcp"), MCPTransportType::http);
    remote.isEnabled = false;
    remote.oauthEnabled = true;
    ASSERT_TRUE(store->save(remote));
    Command command(QStringLiteral("Summarize"), QStringLiteral("Summarize {{selectedText}}"), OutputMode::showInChat);
    ASSERT_TRUE(store->save(command));

    openSettings(AppState::SettingsTab::general);
    expectEveryFocusableControlNamed("General");
    click(find("editPrompt_system"));
    ASSERT_TRUE(waitUntil([&] { return find("promptText") != nullptr; }));
    EXPECT_TRUE(element(expectEveryFocusableControlNamed("Edit Prompt"), QStringLiteral("dialog"),
                        QStringLiteral("Edit Prompt")));
    click(find("promptEditorDone"));
    ASSERT_TRUE(waitUntil([&] { return find("promptText") == nullptr; }));

    appState->setSelectedSettingsTab(AppState::SettingsTab::models);
    ASSERT_TRUE(waitUntil([&] { return paneViewModel<ProvidersViewModel>("pane_models") != nullptr; }));
    auto* providers = paneViewModel<ProvidersViewModel>("pane_models");
    providers->select(RecordIdentity::uuidText(active.id));
    ASSERT_TRUE(waitUntil([&] { return find("saveKeyButton") && find("saveKeyButton")->property("text") == QStringLiteral("Saved"); }));
    {
        SCOPED_TRACE("Models");
        const QList<QJsonObject> elements = expectEveryFocusableControlNamed("Models");
        EXPECT_TRUE(element(elements, QStringLiteral("list item"), QStringLiteral("Work, Anthropic, active")))
            << "the active provider's row says so";
        EXPECT_TRUE(element(elements, QStringLiteral("list item"), QStringLiteral("Home, OpenAI")));
        for (const char* field : {"Display Name", "API Key", "Model ID"})
            EXPECT_TRUE(element(elements, QStringLiteral("password text"), QLatin1String(field))
                        || element(elements, QStringLiteral("text"), QLatin1String(field)))
                << field;
    }

    // The add sheet: a named dialog; the kind tiles are radio buttons, the
    // selected one checked.
    click(find("addProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) != nullptr; }));
    {
        SCOPED_TRACE("Add Provider");
        const QList<QJsonObject> elements = expectEveryFocusableControlNamed("Add Provider");
        EXPECT_TRUE(element(elements, QStringLiteral("dialog"), QStringLiteral("Add Provider"))) << [&] {
            QStringList top;
            for (const QJsonObject& e : elements) {
                if (e.value(QStringLiteral("depth")).toInt() <= 2)
                    top << describe(e);
            }
            return top.join(QLatin1Char('\n')).toStdString();
        }();
        const std::optional<QJsonObject> openai = element(elements, QStringLiteral("radio button"), QStringLiteral("OpenAI"));
        ASSERT_TRUE(openai) << [&] {
            QStringList named;
            for (const QJsonObject& e : elements) {
                if (e.value(QStringLiteral("name")).toString().contains(QLatin1String("OpenAI")))
                    named << describe(e);
            }
            return named.join(QLatin1Char('\n')).toStdString();
        }();
        EXPECT_TRUE(has(*openai, "checked")) << describe(*openai).toStdString();
        const std::optional<QJsonObject> groq = element(elements, QStringLiteral("radio button"), QStringLiteral("Groq"));
        ASSERT_TRUE(groq);
        EXPECT_FALSE(has(*groq, "checked"));
        for (const char* field : {"API Key", "Model ID"})
            EXPECT_TRUE(element(elements, QStringLiteral("password text"), QLatin1String(field))
                        || element(elements, QStringLiteral("text"), QLatin1String(field)))
                << field;
    }
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) == nullptr; })) << whereKeysGo();

    appState->setSelectedSettingsTab(AppState::SettingsTab::mcp);
    ASSERT_TRUE(waitUntil([&] { return paneViewModel<MCPServersViewModel>("pane_mcp") != nullptr; }));
    paneViewModel<MCPServersViewModel>("pane_mcp")->select(RecordIdentity::uuidText(server.id));
    ASSERT_TRUE(waitUntil([&] { return find("serverNameField") != nullptr; }));
    expectEveryFocusableControlNamed("MCP");
    expectSheetIsNamedDialog("addServerButton", "nameField", QStringLiteral("Add MCP Server"));
    // A remote server's OAuth client settings, the secret among them.
    paneViewModel<MCPServersViewModel>("pane_mcp")->select(RecordIdentity::uuidText(remote.id));
    ASSERT_TRUE(waitUntil([&] { return find("advancedToggle") != nullptr; }));
    click(find("advancedToggle"));
    ASSERT_TRUE(waitUntil([&] { return find("oauthClientSecretField") != nullptr; }));
    {
        const QList<QJsonObject> elements = expectEveryFocusableControlNamed("MCP, OAuth");
        EXPECT_TRUE(element(elements, QStringLiteral("password text"), QStringLiteral("Client Secret"))
                    || element(elements, QStringLiteral("text"), QStringLiteral("Client Secret")));
    }

    appState->setSelectedSettingsTab(AppState::SettingsTab::commands);
    ASSERT_TRUE(waitUntil([&] { return paneViewModel<CommandsViewModel>("pane_commands") != nullptr; }));
    paneViewModel<CommandsViewModel>("pane_commands")->select(RecordIdentity::uuidText(command.id));
    ASSERT_TRUE(waitUntil([&] { return find("commandNameField") != nullptr; }));
    expectEveryFocusableControlNamed("Commands");
    expectSheetIsNamedDialog("addCommandButton", "newCommandName", QStringLiteral("New Command"));
    expectSheetIsNamedDialog("exportCommandsButton", "exportButton", QStringLiteral("Export Commands"));

    appState->setSelectedSettingsTab(AppState::SettingsTab::tools);
    settle(300);
    expectEveryFocusableControlNamed("Tools");
    appState->setSelectedSettingsTab(AppState::SettingsTab::about);
    settle(300);
    expectEveryFocusableControlNamed("About");
}

// Return on a focused button presses that button, as Space does: on
// "Cancel" it cancels. The sheet's default action runs only from a field.
TEST_F(SettingsKeyboardTest, ReturnPressesTheFocusedButtonAndConfirmsASheetOnlyFromAField)
{
    openSettings(AppState::SettingsTab::models);
    auto* providers = paneViewModel<ProvidersViewModel>("pane_models");
    ASSERT_TRUE(providers);

    struct Sheet {
        const char* name;
        AppState::SettingsTab tab;
        const char* opener;
        const char* firstField;       // an item only the sheet has
        std::function<void()> fill;   // makes the form complete, ending in a field
        const char* confirm;
        std::function<int()> count;
    };
    const QList<Sheet> sheets{
        {"Add Provider", AppState::SettingsTab::models, "addProviderButton", "kindGrid",
         [&] {
             tabTo(find("apiKeyField"));
             typeText(QStringLiteral("any-key"));
             tabTo(find("modelField"));
             typeText(QStringLiteral("gpt-4.1"));
         },
         "confirmAddButton", [&] { return providers->count(); }},
        {"Add MCP Server", AppState::SettingsTab::mcp, "addServerButton", "nameField",
         [&] {
             tabTo(find("nameField"));
             typeText(QStringLiteral("Keys"));
             tabTo(find("commandField"));
             typeText(QStringLiteral("/bin/true"));
         },
         "confirmAddButton",
         [&] {
             auto* servers = paneViewModel<MCPServersViewModel>("pane_mcp");
             return servers ? servers->count() : -1;
         }},
        {"New Command", AppState::SettingsTab::commands, "addCommandButton", "newCommandName",
         [&] {
             tabTo(find("newCommandName"));
             typeText(QStringLiteral("Shorter"));
         },
         "createCommandButton",
         [&] {
             auto* commands = paneViewModel<CommandsViewModel>("pane_commands");
             return commands ? commands->count() : -1;
         }},
    };
    for (const Sheet& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        appState->setSelectedSettingsTab(sheet.tab);
        ASSERT_TRUE(waitUntil([&] { return find(sheet.opener) != nullptr; }));
        ASSERT_TRUE(waitUntil([&] { return sheet.count() >= 0; }));
        const int before = sheet.count();

        // A complete form, then Return on "Cancel": nothing is added.
        click(find(sheet.opener));
        ASSERT_TRUE(waitUntil([&] { return find(sheet.firstField) != nullptr; }));
        sheet.fill();
        ASSERT_TRUE(waitUntil([&] { return find(sheet.confirm)->isEnabled(); }));
        tabTo(find("cancelButton"));
        pressKey(QStringLiteral("Return"));
        ASSERT_TRUE(waitUntil([&] { return find(sheet.firstField) == nullptr; })) << "Return on Cancel left the sheet open";
        settle(300);
        EXPECT_EQ(sheet.count(), before) << "Return on Cancel confirmed the sheet";

        // Return in the last field confirms.
        click(find(sheet.opener));
        ASSERT_TRUE(waitUntil([&] { return find(sheet.firstField) != nullptr; }));
        sheet.fill();
        ASSERT_TRUE(waitUntil([&] { return find(sheet.confirm)->isEnabled(); }));
        pressKey(QStringLiteral("Return"));
        ASSERT_TRUE(waitUntil([&] { return sheet.count() == before + 1; }, 20'000)) << "Return in a field did not confirm";
        ASSERT_TRUE(waitUntil([&] { return find(sheet.firstField) == nullptr; }));
    }
    for (const ProviderConfig& p : providers->providers())
        track(p.id);
}

// The add-provider sheet says why "Add Provider" is disabled, in the words
// of its fields, and a key it fills in from another provider of the kind is
// named as such and replaced, not appended to, by what the user types.
TEST_F(SettingsKeyboardTest, TheAddSheetSaysWhatIsMissingAndTypingReplacesAFilledInKey)
{
    seed(ProviderType::anthropic, QStringLiteral("Work"), true, QStringLiteral("sk-ant-stored"));
    openSettings(AppState::SettingsTab::models);
    auto* pane = paneViewModel<ProvidersViewModel>("pane_models");
    ASSERT_TRUE(pane);
    click(find("addProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) != nullptr; }));
    auto missing = [&] {
        QQuickItem* label = find("missingFields");
        return label ? label->property("text").toString() : QString();
    };

    struct Step {
        const char* kind;
        std::function<void()> type;   // what the user types next
        QString says;                 // the message after it; empty: none, Add enabled
    };
    const QList<Step> steps{
        {"OpenAI", {}, QStringLiteral("To add this provider, fill in: API Key, Model ID.")},
        {"Custom (OpenAI-compatible)", {},
         QStringLiteral("To add this provider, fill in: Base URL, API Key (any text if the server needs none), Model ID.")},
        {nullptr,
         [&] {
             tabTo(find("baseURLField"));
             typeText(QStringLiteral("http://127.0.0.1:8080/v1"));
             tabTo(find("modelField"));
             typeText(QStringLiteral("local-model"));
         },
         QStringLiteral("To add this provider, fill in: API Key (any text if the server needs none).")},
        {nullptr,
         [&] {
             tabTo(find("apiKeyField"));
             typeText(QStringLiteral("none"));
         },
         QString()},
        {"Ollama", {}, QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.kind ? step.kind : "typing");
        if (step.kind)
            click(tile(QLatin1String(step.kind)));
        if (step.type)
            step.type();
        EXPECT_TRUE(waitUntil([&] { return missing() == step.says; })) << missing().toStdString();
        EXPECT_EQ(find("missingFields") != nullptr, !step.says.isEmpty());
        EXPECT_EQ(find("confirmAddButton")->isEnabled(), step.says.isEmpty());
    }

    // Anthropic: the stored key of "Work" is filled in, masked, and the sheet
    // says whose it is; the first keystroke replaces it.
    click(tile(QStringLiteral("Anthropic")));
    ASSERT_TRUE(waitUntil([&] { return find("keyPrefillNote") != nullptr; }));
    EXPECT_EQ(find("keyPrefillNote")->property("text").toString(),
              QStringLiteral("The API Key of \u201cWork\u201d is filled in; typing replaces it."));
    EXPECT_EQ(find("apiKeyField")->property("text").toString(), QStringLiteral("sk-ant-stored"));
    tabTo(find("apiKeyField"));
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral("sk-new"));
    EXPECT_TRUE(waitUntil([&] { return find("apiKeyField")->property("text").toString() == QStringLiteral("sk-new"); }))
        << find("apiKeyField")->property("text").toString().toStdString();
    EXPECT_EQ(find("keyPrefillNote"), nullptr);
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) == nullptr; })) << whereKeysGo();
    EXPECT_EQ(pane->count(), 1);
}

TEST_F(SettingsKeyboardTest, TheFocusedControlIsScrolledIntoViewInTheGeneralPane)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    openSettings(AppState::SettingsTab::general);
    QQuickItem* logs = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (logs = find("openLogsFolder")) != nullptr; }));
    tabTo(logs);
    ASSERT_TRUE(waitForFrame(window.get()));
    const QRectF shown = logs->mapRectToScene(QRectF(0, 0, logs->width(), logs->height()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), window->height()) << "the focused button is below the window's edge";
}

// The window closes while the keychain keeps the add and the delete waiting;
// once it answers, both are finished as if the window had stayed. With the
// keychain unlocked the key goes and comes with its record; locked (its
// prompt refused), the deleted record still goes, the provider is not added
// without its key, and the pane of the next window says both.
TEST_F(SettingsKeyboardTest, AnAddAndADeleteFinishWhenTheWindowClosesWhileTheKeychainWaits)
{
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked keychain" : "slow keychain");
        const QString oldKey = secretValue();
        const ProviderConfig doomed = seed(ProviderType::anthropic, QStringLiteral("Doomed"), true, oldKey);
        if (locked) {
            // The key lives in a collection that is then locked, and new
            // items would go there too.
            kit::removeItems(KeychainManager::currentService(), RecordIdentity::uuidText(doomed.id));
            const QString collection = lockDefaultCollection();
            ASSERT_TRUE(kit::putItem(collection, KeychainManager::currentService(),
                                     RecordIdentity::uuidText(doomed.id), oldKey.toUtf8()));
            ASSERT_TRUE(kit::lockCollection(collection));
        }
        openSettings(AppState::SettingsTab::models);
        auto* pane = paneViewModel<ProvidersViewModel>("pane_models");
        ASSERT_TRUE(pane);
        QSignalSpy added(pane->work(), &SettingsWork::providerAdded);
        QSignalSpy notAdded(pane->work(), &SettingsWork::providerAddFailed);
        QSignalSpy deleted(pane->work(), &SettingsWork::providerDeleted);
        click(rowNamed("providerRow", "displayName", QStringLiteral("Doomed")));
        ASSERT_TRUE(waitUntil([&] { return find("displayNameField") != nullptr; }));
        settle(300); // the form's key read has come back

        const QString newKey = secretValue();
        {
            SlowSecretService slow;
            ASSERT_TRUE(slow.stopped());
            click(find("deleteProviderButton"));
            // While it waits the row says so, without its checkmark.
            const QModelIndex row = pane->index(pane->rowOf(doomed.id));
            EXPECT_TRUE(row.data(ProvidersViewModel::DeletingRole).toBool());
            EXPECT_FALSE(row.data(ProvidersViewModel::IsActiveRole).toBool());
            EXPECT_EQ(row.data(ProvidersViewModel::TypeNameRole).toString(), QStringLiteral("Deleting\u2026"));
            EXPECT_FALSE(pane->canDelete());

            click(find("addProviderButton"));
            ASSERT_TRUE(waitUntil([&] { return find("modelField") != nullptr; }));
            click(find("apiKeyField"));
            typeText(newKey);
            click(find("modelField"));
            typeText(QStringLiteral("gpt-4.1"));
            pressKey(QStringLiteral("Return"));
            ASSERT_TRUE(waitUntil([&] { return !find("confirmAddButton")->isEnabled(); }));

            window.reset();
            slow.answer();
        }
        ASSERT_TRUE(waitUntil([&] { return added.count() + notAdded.count() == 1 && deleted.count() == 1; }, 30'000));
        ASSERT_EQ(added.count(), locked ? 0 : 1);
        const QUuid newId = locked ? notAdded.at(0).at(0).value<QUuid>() : added.at(0).at(0).value<QUuid>();
        track(newId);

        EXPECT_EQ(stored(doomed.id), std::nullopt) << "the deleted provider is still stored";
        if (locked) {
            EXPECT_EQ(stored(newId), std::nullopt) << "added without its key";
        } else {
            ASSERT_TRUE(stored(newId)) << "the added provider was never stored";
            EXPECT_TRUE(stored(newId)->isActive);
        }
        if (locked) {
            kit::unlockCollection(lockedCollection, "kelm-test");
            EXPECT_EQ(storedKey(doomed.id), oldKey.toUtf8()) << "a locked keychain kept the key";
            EXPECT_EQ(storedKey(newId), std::nullopt);
        } else {
            EXPECT_EQ(storedKey(doomed.id), std::nullopt);
            EXPECT_EQ(storedKey(newId), newKey.toUtf8());
        }

        // The next window shows the outcome.
        openSettings(AppState::SettingsTab::models);
        pane = paneViewModel<ProvidersViewModel>("pane_models");
        ASSERT_TRUE(pane);
        EXPECT_EQ(pane->count(), locked ? 0 : 1);
        if (locked) {
            ASSERT_TRUE(waitUntil([&] { return find("paneError") != nullptr; }));
            const QString said = find("paneError")->property("text").toString();
            EXPECT_TRUE(said.contains(QStringLiteral("\u201CDoomed\u201D was deleted, but its API key could not be removed")))
                << said.toStdString();
            EXPECT_TRUE(said.contains(QStringLiteral("was not added: the keychain stayed locked"))) << said.toStdString();
        } else {
            EXPECT_EQ(find("paneError"), nullptr);
        }
        window.reset();
        if (locked) {
            kit::removeItems(KeychainManager::currentService(), RecordIdentity::uuidText(doomed.id));
        }
        if (!locked)
            ASSERT_TRUE(store->deleteProviderConfig(newId));
    }
}

// An add that waits on an unlock prompt nobody answers can be given up: the
// sheet closes at once, and when the keychain answers nothing is left.
TEST_F(SettingsKeyboardTest, TheAddSheetIsCancelledWhileTheKeychainWaitsAndLeavesNothing)
{
    openSettings(AppState::SettingsTab::models);
    auto* pane = paneViewModel<ProvidersViewModel>("pane_models");
    ASSERT_TRUE(pane);
    QSignalSpy failed(pane->work(), &SettingsWork::providerAddFailed);
    click(find("addProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return find("modelField") != nullptr; }));
    const QString key = secretValue();
    {
        SlowSecretService slow;
        ASSERT_TRUE(slow.stopped());
        click(find("apiKeyField"));
        typeText(key);
        click(find("modelField"));
        typeText(QStringLiteral("gpt-4.1"));
        pressKey(QStringLiteral("Return"));
        ASSERT_TRUE(waitUntil([&] { return !find("confirmAddButton")->isEnabled(); }));
        pressKey(QStringLiteral("Escape"));
        ASSERT_TRUE(waitUntil([&] { return find("modelField") == nullptr; })) << "the waiting sheet would not close";
        slow.answer();
    }
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }, 30'000));
    const QUuid id = failed.at(0).at(0).value<QUuid>();
    track(id);
    EXPECT_TRUE(storedAll().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return storedKey(id) == std::nullopt; })) << "the key of a cancelled add stayed";
    EXPECT_EQ(pane->count(), 0);
    EXPECT_EQ(pane->errorText(), QString());
}

} // namespace
