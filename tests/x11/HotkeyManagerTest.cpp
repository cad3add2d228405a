#include "DesktopTestSupport.h"

#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace DesktopTest;

namespace {

class HotkeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        appState.setModelContainer(store.get());
        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
        AppLogStore::shared().setDirectoryForTesting(dir.filePath(QStringLiteral("Logs")));
    }
    void TearDown() override
    {
        manager.reset();
        shortcuts.reset();
        AppLogStore::shared().setDirectoryForTesting({});
        if (haveDesktop())
            xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("alt"), QStringLiteral("shift"),
                     QStringLiteral("ctrl")});
    }

    void makeManager()
    {
        HotkeyActions actions;
        actions.showCommandBar = [this] { ++commandBarOpened; };
        actions.toggleVoicePaste = [this] { ++voicePasteToggled; };
        actions.showCommandBarForCommand = [this](const Command& command) { ran << command; };
        manager = std::make_unique<HotkeyManager>(appState, actions, shortcuts.get());
    }

    Command storedCommand(const QString& name, bool withHotkey)
    {
        Command command(name, QStringLiteral("Prompt of ") + name, OutputMode::showInChat);
        if (withHotkey)
            command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
        StoreError error;
        EXPECT_TRUE(store->save(command, &error)) << error.description().toStdString();
        return command;
    }

    QString logText()
    {
        AppLogStore::shared().flush();
        QString text;
        const QDir logs(dir.filePath(QStringLiteral("Logs")));
        for (const QString& name : logs.entryList({QStringLiteral("*.log")})) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    bool press(const char* keys) { return xdotool({QStringLiteral("key"), QString::fromLatin1(keys)}); }

    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    AppState appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<HotkeyManager> manager;
    int commandBarOpened = 0;
    int voicePasteToggled = 0;
    QList<Command> ran;
};

TEST_F(HotkeyManagerTest, DefaultShortcutsOpenTheBarAndToggleVoicePaste)
{
    makeManager();
    manager->registerDefaultHotkeys();
    EXPECT_EQ(shortcuts->label(HotkeyManager::showCommandBarName), QStringLiteral("Alt+Space"));
    EXPECT_EQ(shortcuts->label(HotkeyManager::voicePasteName), QStringLiteral("Alt+Shift+Space"));

    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(waitUntil([&] { return commandBarOpened == 1; }));
    ASSERT_TRUE(press("alt+shift+space"));
    EXPECT_TRUE(waitUntil([&] { return voicePasteToggled == 1; }));
    ASSERT_TRUE(press("alt+shift+space"));
    EXPECT_TRUE(waitUntil([&] { return voicePasteToggled == 2; }));
    EXPECT_EQ(commandBarOpened, 1);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[NOTICE] [Hotkeys]"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Registering default hotkeys")));
    EXPECT_TRUE(log.contains(QStringLiteral("Default hotkey triggered: showCommandBar")));
    EXPECT_TRUE(log.contains(QStringLiteral("Default hotkey triggered: voicePaste")));
}

TEST_F(HotkeyManagerTest, WithoutControllersAPressIsOnlyLogged)
{
    manager = std::make_unique<HotkeyManager>(appState, HotkeyActions{}, shortcuts.get());
    manager->registerDefaultHotkeys();
    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(waitUntil([&] { return logText().contains(QStringLiteral("Default hotkey triggered: showCommandBar")); }));
}

TEST_F(HotkeyManagerTest, CommandsWithAnIdentifierGetAHandlerOnce)
{
    const Command first = storedCommand(QStringLiteral("Fix grammar"), true);
    storedCommand(QStringLiteral("No shortcut"), false);
    const Command second = storedCommand(QStringLiteral("Translate"), true);
    makeManager();
    manager->registerAllCommandHotkeys();
    EXPECT_EQ(manager->registeredCommandHotkeys(), (QSet<QString>{*first.hotkeyIdentifier, *second.hotkeyIdentifier}));
    EXPECT_TRUE(logText().contains(QStringLiteral("Registering all command hotkeys count=2")));

    // The editor registers again after saving: no second handler.
    manager->registerCommandHotkey(first);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Skipping duplicate command hotkey registration identifier=") + *first.hotkeyIdentifier));

    // Keys recorded for the command in the editor.
    shortcuts->setShortcut(*first.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+1")));
    ASSERT_TRUE(press("ctrl+alt+1"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; }));
    spin(150ms);
    ASSERT_EQ(ran.size(), 1);
    EXPECT_EQ(ran.first().id, first.id);

    // An edit made after registration is what the next press runs.
    Command edited = first;
    edited.prompt = QStringLiteral("Edited prompt");
    ASSERT_TRUE(store->save(edited));
    ASSERT_TRUE(press("ctrl+alt+1"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran.last().prompt, QStringLiteral("Edited prompt"));
    EXPECT_TRUE(logText().contains(QStringLiteral("Command hotkey triggered: Fix grammar")));
}

TEST_F(HotkeyManagerTest, ADeletedCommandIsReportedAndNothingRuns)
{
    const Command command = storedCommand(QStringLiteral("Gone soon"), true);
    makeManager();
    manager->registerAllCommandHotkeys();
    shortcuts->setShortcut(*command.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+2")));
    ASSERT_TRUE(store->deleteCommand(command.id));

    ASSERT_TRUE(press("ctrl+alt+2"));
    EXPECT_TRUE(waitUntil([&] {
        return logText().contains(QStringLiteral("Command hotkey triggered but command no longer exists; identifier=")
                                  + *command.hotkeyIdentifier);
    }));
    EXPECT_TRUE(ran.isEmpty());
}

TEST_F(HotkeyManagerTest, TwoCommandsWithOneIdentifierRegisterOnlyTheFirst)
{
    Command first = storedCommand(QStringLiteral("First"), true);
    Command twin(QStringLiteral("Twin"), QStringLiteral("p"), OutputMode::replaceText);
    twin.hotkeyIdentifier = first.hotkeyIdentifier;
    makeManager();
    manager->registerCommandHotkey(first);
    manager->registerCommandHotkey(twin);
    shortcuts->setShortcut(*first.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+3")));
    ASSERT_TRUE(press("ctrl+alt+3"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; }));
    spin(150ms);
    EXPECT_EQ(ran.size(), 1);
    EXPECT_EQ(ran.first().name, QStringLiteral("First"));
}

TEST_F(HotkeyManagerTest, WithoutAStoreNoCommandIsRegistered)
{
    storedCommand(QStringLiteral("Has shortcut"), true);
    appState.setModelContainer(nullptr);
    makeManager();
    manager->registerAllCommandHotkeys();
    EXPECT_TRUE(manager->registeredCommandHotkeys().isEmpty());
    EXPECT_FALSE(logText().contains(QStringLiteral("Registering all command hotkeys")));
}

TEST_F(HotkeyManagerTest, AStoreClosedAfterRegistrationIsReportedAtThePress)
{
    const Command command = storedCommand(QStringLiteral("Orphan"), true);
    makeManager();
    manager->registerAllCommandHotkeys();
    shortcuts->setShortcut(*command.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+4")));
    appState.setModelContainer(nullptr);
    store.reset();
    ASSERT_TRUE(press("ctrl+alt+4"));
    EXPECT_TRUE(waitUntil([&] {
        return logText().contains(QStringLiteral("Command hotkey triggered with no model container; identifier=")
                                  + *command.hotkeyIdentifier);
    }));
    EXPECT_TRUE(ran.isEmpty());
}

} // namespace
