/*
 * Runs HotkeyManager over a real GlobalShortcuts, a ModelStore in a temporary directory and key
 * presses sent by xdotool. A press travels from the X server through GlobalShortcuts to the
 * handler the manager registered, which logs it and calls one of the HotkeyActions; here those
 * only count or collect. For a command, the handler looks the command up at the moment of the
 * press, so edits, deletions and a closed store show up then. The settings view models reach the
 * same shortcuts through the manager set in AppState. Much of the behaviour is checked through the
 * log text.
 */
#include "DesktopTestSupport.h"

#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Models/RecordIdentity.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/Settings/Commands/CommandEditorModel.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

using namespace DesktopTest;

namespace {

// Wires the parts as far as the shortcuts and leaves the manager to each test, since several tests
// first store commands, remove the store or replace the shortcuts.
class HotkeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        // AppState gets a plain pointer while the fixture keeps ownership. A test that destroys
        // the store early has to clear this pointer first.
        appState.setModelContainer(store.get());
        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
        // Points the process-wide log store at this test's directory, so that logText() does not
        // find lines from other tests.
        AppLogStore::shared().setDirectoryForTesting(dir.filePath(QStringLiteral("Logs")));
    }
    void TearDown() override
    {
        // The manager works on a plain pointer to the shortcuts, so it has to go before them. The
        // log store then leaves the directory before that is deleted with the fixture.
        manager.reset();
        shortcuts.reset();
        AppLogStore::shared().setDirectoryForTesting({});
        // TearDown also runs when SetUp stopped for lack of a desktop, and then there is no server
        // to send keys to. The releases keep a failed test from leaving a modifier down for the
        // next.
        if (haveDesktop())
            xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("alt"), QStringLiteral("shift"),
                     QStringLiteral("ctrl")});
    }

    // Builds the manager over whatever `shortcuts` points to at that moment, so a test that
    // replaces the shortcuts must do so before this call. The actions write to the fixture's
    // counters.
    void makeManager()
    {
        HotkeyActions actions;
        actions.showCommandBar = [this] { ++commandBarOpened; };
        actions.toggleVoicePaste = [this] { ++voicePasteToggled; };
        actions.showCommandBarForCommand = [this](const Command& command) { ran << command; };
        manager = std::make_unique<HotkeyManager>(appState, actions, shortcuts.get());
    }

    // Saves a command and returns a copy whose id matches the stored one. The hotkey identifier is
    // derived from the id, so it can be set only once the command exists. A save failure is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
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
        // Lines not yet written would be missing from the files. Flushing on each call also lets
        // tests poll this function inside waitUntil.
        AppLogStore::shared().flush();
        QString text;
        const QDir logs(dir.filePath(QStringLiteral("Logs")));
        // Joins the log files present, so the text covers the whole test so far; a match may stem
        // from any earlier step, not just the latest.
        for (const QString& name : logs.entryList({QStringLiteral("*.log")})) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    // Sends a full press and release, which a shortcut needs because it fires on the release. The
    // result tells whether xdotool worked, not whether anything was triggered.
    bool press(const char* keys) { return xdotool({QStringLiteral("key"), QString::fromLatin1(keys)}); }

    // The order matters for destruction, which runs from the bottom up: AppState goes before the
    // store it points to, and the directory goes last.
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    AppState appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<HotkeyManager> manager;
    int commandBarOpened = 0;
    int voicePasteToggled = 0;
    // Keeps the commands as they were handed to the action, so a test can check which one ran,
    // with which prompt and in which order.
    QList<Command> ran;
};

// Covers the whole path for the two built-in names: default keys, grab, action and log line.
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
    // Voice paste is one action for both start and stop, so a second press must call it again and
    // not be dropped as a repeat.
    ASSERT_TRUE(press("alt+shift+space"));
    EXPECT_TRUE(waitUntil([&] { return voicePasteToggled == 2; }));
    // Three presses in all, one of them without Shift: the two with Shift must not have opened the
    // bar as well.
    EXPECT_EQ(commandBarOpened, 1);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[NOTICE] [Hotkeys]"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Registering default hotkeys")));
    EXPECT_TRUE(log.contains(QStringLiteral("Default hotkey triggered: showCommandBar")));
    EXPECT_TRUE(log.contains(QStringLiteral("Default hotkey triggered: voicePaste")));
}

// With no actions set, the handler has to notice that there is nothing to call; the log line is
// then the only trace of the press.
TEST_F(HotkeyManagerTest, WithoutControllersAPressIsOnlyLogged)
{
    manager = std::make_unique<HotkeyManager>(appState, HotkeyActions{}, shortcuts.get());
    manager->registerDefaultHotkeys();
    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(waitUntil([&] { return logText().contains(QStringLiteral("Default hotkey triggered: showCommandBar")); }));
}

// Follows two commands from bulk registration to the press and checks that registering again adds
// nothing and that the handler does not keep an old copy of the command.
TEST_F(HotkeyManagerTest, CommandsWithAnIdentifierGetAHandlerOnce)
{
    const Command first = storedCommand(QStringLiteral("Fix grammar"), true);
    storedCommand(QStringLiteral("No shortcut"), false);
    const Command second = storedCommand(QStringLiteral("Translate"), true);
    makeManager();
    manager->registerAllCommandHotkeys();
    EXPECT_EQ(manager->registeredCommandHotkeys(), (QSet<QString>{*first.hotkeyIdentifier, *second.hotkeyIdentifier}));
    // Three commands are stored but the count is 2: the one without an identifier is left out.
    EXPECT_TRUE(logText().contains(QStringLiteral("Registering all command hotkeys count=2")));

    // The editor registers again after saving: no second handler.
    manager->registerCommandHotkey(first);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Skipping duplicate command hotkey registration identifier=") + *first.hotkeyIdentifier));

    // Keys recorded for the command in the editor.
    shortcuts->setShortcut(*first.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+1")));
    ASSERT_TRUE(press("ctrl+alt+1"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; }));
    // A second handler would call the action twice for one press, so the count is checked again
    // after a pause.
    spin(150ms);
    ASSERT_EQ(ran.size(), 1);
    EXPECT_EQ(ran.first().id, first.id);

    // An edit made after registration is what the next press runs.
    Command edited = first;
    edited.prompt = QStringLiteral("Edited prompt");
    // Only the store is told about the edit; the manager is not. The new prompt can reach the
    // action only if the handler reads the command anew at each press.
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
    // Deleted straight from the store, behind the manager's back, so the grab and the handler are
    // still in place when the keys are pressed.
    ASSERT_TRUE(store->deleteCommand(command.id));

    ASSERT_TRUE(press("ctrl+alt+2"));
    // The message names the identifier because the command, and its name with it, can no longer be
    // read.
    EXPECT_TRUE(waitUntil([&] {
        return logText().contains(QStringLiteral("Command hotkey triggered but command no longer exists; identifier=")
                                  + *command.hotkeyIdentifier);
    }));
    EXPECT_TRUE(ran.isEmpty());
}

// Registration goes by identifier, not by command: the twin has its own id but asks for an
// identifier already taken, so it is skipped. Otherwise one press would run two commands.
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
    // Leaves time for a second run before the count is checked; waitUntil alone stops at the
    // first.
    spin(150ms);
    EXPECT_EQ(ran.size(), 1);
    EXPECT_EQ(ran.first().name, QStringLiteral("First"));
}

// The store is open and holds a command with an identifier; only AppState does not know it. An
// empty result therefore comes from the missing container, not from a lack of commands.
TEST_F(HotkeyManagerTest, WithoutAStoreNoCommandIsRegistered)
{
    storedCommand(QStringLiteral("Has shortcut"), true);
    appState.setModelContainer(nullptr);
    makeManager();
    manager->registerAllCommandHotkeys();
    EXPECT_TRUE(manager->registeredCommandHotkeys().isEmpty());
    // The message with the count must be absent too: without a store there is nothing to count,
    // which is not the same as count=0.
    EXPECT_FALSE(logText().contains(QStringLiteral("Registering all command hotkeys")));
}

TEST_F(HotkeyManagerTest, AStoreClosedAfterRegistrationIsReportedAtThePress)
{
    const Command command = storedCommand(QStringLiteral("Orphan"), true);
    makeManager();
    manager->registerAllCommandHotkeys();
    shortcuts->setShortcut(*command.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+4")));
    // AppState must forget the store before it is destroyed, or the press would reach it through a
    // dangling pointer.
    appState.setModelContainer(nullptr);
    store.reset();
    ASSERT_TRUE(press("ctrl+alt+4"));
    EXPECT_TRUE(waitUntil([&] {
        return logText().contains(QStringLiteral("Command hotkey triggered with no model container; identifier=")
                                  + *command.hotkeyIdentifier);
    }));
    EXPECT_TRUE(ran.isEmpty());
}

// The two recorders a user meets, the General pane's and a command's, over
// the shortcuts Kelm really registered: a combination that the bar, voice
// paste or a command has is refused with the name of what has it, in both
// directions, and each press then runs exactly one action.
TEST_F(HotkeyManagerTest, EachRecorderRefusesKeysKelmUsesAndNamesTheirHolder)
{
    const Command translate = storedCommand(QStringLiteral("Translate"), true);
    const Command summarize = storedCommand(QStringLiteral("Summarize"), true);
    makeManager();
    manager->registerDefaultHotkeys();
    manager->registerAllCommandHotkeys();
    // The view models below find the manager, and through it the shortcuts, by way of AppState, so
    // this comes before they are given the AppState.
    appState.setHotkeyManager(manager.get());
    GeneralSettingsViewModel general;
    general.setAppState(&appState);
    // Opens an editor on a stored command, as the settings would. AppState is set first, so that
    // it is there when the id is given and the command is looked up.
    auto editorOf = [&](const Command& command) {
        auto editor = std::make_unique<CommandEditorModel>();
        editor->setAppState(&appState);
        editor->setCommandId(RecordIdentity::uuidText(command.id));
        return editor;
    };
    auto translateEditor = editorOf(translate);
    auto summarizeEditor = editorOf(summarize);
    ASSERT_TRUE(translateEditor->recordShortcut(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier));
    ASSERT_EQ(translateEditor->shortcutLabel(), QStringLiteral("Ctrl+Alt+J"));
    // recordShortcut() also returns true for refused keys, as the loop below shows, so success has
    // to be read from the label and the empty message.
    ASSERT_TRUE(translateEditor->shortcutMessage().isEmpty()) << translateEditor->shortcutMessage().toStdString();

    const QString barName = HotkeyManager::showCommandBarName;
    const QString voiceName = HotkeyManager::voicePasteName;
    // One attempt to record taken keys, and the message it must give. `editor` chooses the
    // recorder; `name` is used only when that is null, since an editor already knows its command.
    struct Refusal {
        CommandEditorModel* editor; // null: the General pane's recorder of `name`
        QString name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString message;
    };
    // Covers both directions: built-in names asking for a command's keys or each other's, and
    // commands asking for a built-in's or another command's. The message depends on the holder,
    // not on who asks.
    const QList<Refusal> refusals = {
        {nullptr, barName, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier,
         QStringLiteral("Ctrl+Alt+J already runs the command \u201CTranslate\u201D. Choose other keys.")},
        {nullptr, voiceName, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier,
         QStringLiteral("Ctrl+Alt+J already runs the command \u201CTranslate\u201D. Choose other keys.")},
        {nullptr, barName, Qt::Key_Space, Qt::AltModifier | Qt::ShiftModifier,
         QStringLiteral("Alt+Shift+Space already starts voice paste. Choose other keys.")},
        {summarizeEditor.get(), {}, Qt::Key_Space, Qt::AltModifier,
         QStringLiteral("Alt+Space already opens the command bar. Choose other keys.")},
        {summarizeEditor.get(), {}, Qt::Key_Space, Qt::AltModifier | Qt::ShiftModifier,
         QStringLiteral("Alt+Shift+Space already starts voice paste. Choose other keys.")},
        {summarizeEditor.get(), {}, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier,
         QStringLiteral("Ctrl+Alt+J already runs the command \u201CTranslate\u201D. Choose other keys.")},
        {translateEditor.get(), {}, Qt::Key_Space, Qt::AltModifier,
         QStringLiteral("Alt+Space already opens the command bar. Choose other keys.")},
    };
    for (const Refusal& r : refusals) {
        // Adds the expected message to each failure in the loop, which tells the cases apart.
        SCOPED_TRACE(r.message.toStdString());
        if (r.editor) {
            // Taken before each attempt, since a refusal must leave the shortcut as it was,
            // including an empty label for a command that has no keys yet.
            const QString before = r.editor->shortcutLabel();
            r.editor->setRecording(true);
            // True although the keys are refused: the result does not tell whether the shortcut
            // changed. The message is read after recording has ended, so it must outlast that.
            EXPECT_TRUE(r.editor->recordShortcut(r.key, int(r.modifiers)));
            r.editor->setRecording(false);
            EXPECT_EQ(r.editor->shortcutMessage(), r.message);
            EXPECT_EQ(r.editor->shortcutLabel(), before) << "the refused keys were kept";
        } else {
            const QString before = general.shortcutLabels().value(r.name).toString();
            general.setRecording(true);
            EXPECT_TRUE(general.recordShortcut(r.name, r.key, int(r.modifiers)));
            general.setRecording(false);
            EXPECT_EQ(general.shortcutMessages().value(r.name).toString(), r.message);
            EXPECT_EQ(general.shortcutLabels().value(r.name).toString(), before) << "the refused keys were kept";
        }
    }
    EXPECT_EQ(shortcuts->label(barName), QStringLiteral("Alt+Space"));
    EXPECT_EQ(shortcuts->label(voiceName), QStringLiteral("Alt+Shift+Space"));
    // Three of the refusals were for this command, and none of them left it any keys.
    EXPECT_TRUE(summarizeEditor->shortcutLabel().isEmpty());

    // Free keys are taken as before.
    ASSERT_TRUE(summarizeEditor->recordShortcut(Qt::Key_K, int(Qt::ControlModifier | Qt::AltModifier)));
    EXPECT_EQ(summarizeEditor->shortcutLabel(), QStringLiteral("Ctrl+Alt+K"));
    // The last attempt left a refusal message; a successful one has to clear it.
    EXPECT_TRUE(summarizeEditor->shortcutMessage().isEmpty());

    // Each press runs one action.
    ASSERT_TRUE(press("ctrl+alt+j"));
    // Waiting after each press keeps the order of `ran` fixed, so the entries can be checked by
    // position below.
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; }));
    ASSERT_TRUE(press("alt+space"));
    ASSERT_TRUE(waitUntil([&] { return commandBarOpened == 1; }));
    ASSERT_TRUE(press("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
    spin(200ms);
    EXPECT_EQ(ran.at(0).name, QStringLiteral("Translate"));
    EXPECT_EQ(ran.at(1).name, QStringLiteral("Summarize"));
    EXPECT_EQ(commandBarOpened, 1);
    EXPECT_EQ(voicePasteToggled, 0);
    // Clears the plain pointer while the view models that use this AppState still exist, ahead of
    // the manager's end in TearDown.
    appState.setHotkeyManager(nullptr);
}

// A settings file from before the refusal may give a command the bar's
// keys: the press opens only the bar, and the command's editor says why its
// shortcut does nothing.
TEST_F(HotkeyManagerTest, ACommandStoredOnTheBarsKeysLeavesThemToTheBarAndSaysSo)
{
    const Command clash = storedCommand(QStringLiteral("Clash"), true);
    // Dropped before the file is changed, so that the clash is met by a fresh object reading the
    // file.
    shortcuts.reset();
    {
        QSettings file(dir.filePath(QStringLiteral("kelm.conf")), QSettings::IniFormat);
        // The entry is keyed by the command's hotkey identifier, the same string the manager
        // registers under; another key would leave the command without keys and the test without a
        // clash.
        file.setValue(QStringLiteral("GlobalShortcuts/") + *clash.hotkeyIdentifier, QStringLiteral("Alt+Space"));
    }
    // Has to come before makeManager(), which hands the manager the current pointer.
    shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
    makeManager();
    // The order decides the outcome: the name declared first gets a shared combination, so the
    // built-in names go in ahead of the commands.
    manager->registerDefaultHotkeys();
    manager->registerAllCommandHotkeys();
    appState.setHotkeyManager(manager.get());

    ASSERT_TRUE(press("alt+space"));
    ASSERT_TRUE(waitUntil([&] { return commandBarOpened == 1; }));
    // The bar has opened by now; the pause gives the command time to run too, if the press were
    // passed on to both names.
    spin(200ms);
    EXPECT_TRUE(ran.isEmpty()) << "the press ran the command too";

    CommandEditorModel editor;
    editor.setAppState(&appState);
    editor.setCommandId(RecordIdentity::uuidText(clash.id));
    // Nothing was recorded in this editor. Opening it on the command is enough to show the
    // message, which is how the user learns about a clash that came from the file.
    EXPECT_EQ(editor.shortcutMessage(), QStringLiteral("Alt+Space already opens the command bar. Choose other keys."));
    appState.setHotkeyManager(nullptr);
}

} // namespace
