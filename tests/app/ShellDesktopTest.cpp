// Kelm's shell with a working store, started in this process on the test
// desktop: the tray menu and its items, the three windows (one each, focused,
// brought back when chosen again), the settings tabs, the command bar from the
// menu and from Alt+Space, and a shortcut that another program holds.
#include "ShellTestSupport.h"

#include "App/MenuBarMenu.h"
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Models/AppSettings.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/Updates/UpdaterController.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"
#include "x11/DesktopTestSupport.h"
#include "x11/KeyHolder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

using namespace DesktopTest;
using namespace ShellTest;

namespace {

// Drives a running shell from the outside, by triggering tray actions, sending synthetic X keys or
// calling its controllers, then watches windows, application state, signals and the log for the
// effect. Effects arrive through the event loop or from other processes, so the tests poll with
// waitUntil, or let time pass with spin where the point is that nothing more happens. SetUp stops
// a test whose shell or store is not up, and TearDown closes windows, hides the bar and lets go of
// keys. Settings, shortcuts and the updater pointer are not reset there, so a test that changes
// one puts it back itself.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        delegate = &shell();
        // A failed assertion here keeps the test body from running, so the tests can use the store
        // without checking it again.
        ASSERT_TRUE(delegate->isInteractiveStartupDone());
        ASSERT_NE(delegate->sharedModelContainer(), nullptr);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp ended early, and then delegate may still be
        // null. Without this check the lines below would follow that null pointer.
        if (!haveDesktop())
            return;
        closeAllWindows();
        if (auto* bar = delegate->commandBarController())
            bar->hideCommandBar();
        // Key state belongs to the X server and outlasts a test. A modifier left down would turn
        // the next test's plain typing into shortcuts.
        xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("alt"), QStringLiteral("shift")});
    }

    // Triggering the returned action takes the same route as choosing the item in the tray menu,
    // without having to open the menu on screen.
    QAction* action(MenuBarMenu::Item item) { return delegate->menuBarMenu()->action(item); }
    AppState& state() { return delegate->appState(); }

    // Not owned. It is null until SetUp has passed the desktop check.
    AppDelegate* delegate = nullptr;
};

// Compares the menu with a table row by row, then swaps the updater in the state to see that one
// item's visibility follows it.
TEST_F(ShellTest, TrayMenuHoldsEveryItemInOrder)
{
    MenuBarMenu* menu = delegate->menuBarMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(menu->trayIcon()->isVisible());
    // isVisible only says that the icon was asked to show. The geometry becomes valid later, once
    // the tray has taken the icon in, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return menu->trayIcon()->geometry().isValid(); })) << "the tray host embeds the icon";
    EXPECT_EQ(menu->trayIcon()->contextMenu(), menu->menu());

    // An empty text marks a separator and an empty key sequence marks an item without a shortcut.
    // The table has nine rows, with separators at index 4 and 7.
    struct Expected {
        QString text;
        QKeySequence keys;
    };
    const QList<Expected> expected{
        {QStringLiteral("New Chat"), QKeySequence(QStringLiteral("Ctrl+N"))},
        {QStringLiteral("Chat History"), QKeySequence(QStringLiteral("Ctrl+H"))},
        {QStringLiteral("Transcripts"), QKeySequence(QStringLiteral("Ctrl+T"))},
        {QStringLiteral("Commands"), {}},
        {QString(), {}}, // separator
        {QStringLiteral("Check for Updates..."), {}},
        {QStringLiteral("Settings..."), QKeySequence(QStringLiteral("Ctrl+,"))},
        {QString(), {}},
        {QStringLiteral("Quit Kelm"), QKeySequence(QStringLiteral("Ctrl+Q"))},
    };
    const QList<QAction*> actions = menu->menu()->actions();
    // This has to stop the test on a mismatch, because the loop runs to the size of actions and
    // indexes expected with the same number.
    ASSERT_EQ(actions.size(), expected.size());
    for (qsizetype i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->isSeparator(), expected[i].text.isEmpty());
        if (actions[i]->isSeparator())
            continue;
        EXPECT_EQ(actions[i]->text(), expected[i].text);
        EXPECT_EQ(actions[i]->shortcut(), expected[i].keys);
        // A build without an update feed has no updater, and no item that
        // would do nothing (Qt disables a hidden action).
        const bool shown = actions[i] != action(MenuBarMenu::Item::checkForUpdates)
            || state().updaterController() != nullptr;
        EXPECT_EQ(actions[i]->isVisible(), shown);
        EXPECT_EQ(actions[i]->isEnabled(), shown);
    }
    // The item follows the updater the shell hands over.
    UpdaterController* before = state().updaterController();
    QTemporaryDir config;
    // Its configuration path lies in the temporary directory, which is declared first and
    // therefore outlives the updater.
    UpdaterController updater(QUrl(QStringLiteral("https://updates.example/feed.json")), QStringLiteral("0.1.0"),
                              config.filePath(QStringLiteral("kelm.conf")));
    // The state now points at a local object, so the pointer must be replaced before the test
    // returns. The checks in between are EXPECT and not ASSERT, so a failure cannot leave early
    // and skip that.
    state().setUpdaterController(&updater);
    EXPECT_TRUE(action(MenuBarMenu::Item::checkForUpdates)->isVisible());
    state().setUpdaterController(nullptr);
    EXPECT_FALSE(action(MenuBarMenu::Item::checkForUpdates)->isVisible());
    // The shell's own updater goes back in, which may be null in a build without a feed.
    state().setUpdaterController(before);
}

// One row of the parameterised test below: the item to choose and the window it must lead to. Two
// items may name the same window, as settings and commands do.
struct WindowCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    MenuBarMenu::Item item;
    const char* title;
    const char* identifier;
};

// Adds the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the one ShellTest already has.
class WindowItem : public ShellTest, public ::testing::WithParamInterface<WindowCase> {};

// Follows one window through its life: opened by its item, covered by another application, brought
// back by the same item, and closed. The activation policy is checked at both ends, regular while
// the window is open and accessory after it has closed.
TEST_P(WindowItem, OpensOneFocusedWindowAndBringsTheSameOneBack)
{
    const WindowCase& c = GetParam();
    const QString title = QString::fromLatin1(c.title);
    // Starting from accessory makes the later check for regular meaningful, since the policy could
    // already be regular from earlier use.
    state().setActivationPolicy(AppState::ActivationPolicy::accessory);

    action(c.item)->trigger();
    // The next line takes the first element of this list, so the test must stop here if the window
    // never came.
    ASSERT_TRUE(waitUntil([&] { return windowsTitled(title).size() == 1; }));
    QWindow* window = windowsTitled(title).first();
    // Ties the window found by its title to the one the scenes keep under the identifier, so a
    // different window with the same title would not pass.
    EXPECT_EQ(window, delegate->scenes()->window(QString::fromLatin1(c.identifier)));
    EXPECT_TRUE(waitUntil([&] { return isFocused(window); })) << "the new window is in front with the focus";
    EXPECT_EQ(state().activationPolicy(), AppState::ActivationPolicy::regular);

    // Another application takes the focus; choosing the item again brings
    // back the same window instead of making a second.
    PasteTarget other;
    ASSERT_TRUE(other.isReady());
    // If Kelm's window still had the focus, the check after the second trigger would pass without
    // anything having been raised.
    ASSERT_FALSE(isFocused(window));
    action(c.item)->trigger();
    EXPECT_TRUE(waitUntil([&] { return isFocused(window); }));
    EXPECT_EQ(windowsTitled(title).size(), 1);

    // Closing it leaves only the tray.
    window->close();
    EXPECT_TRUE(waitUntil([&] { return state().activationPolicy() == AppState::ActivationPolicy::accessory; }));
    EXPECT_TRUE(waitUntil([&] { return windowsTitled(title).isEmpty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Items, WindowItem,
    ::testing::Values(WindowCase{"chatHistory", MenuBarMenu::Item::chatHistory, "Chat", "chat-history"},
                      WindowCase{"transcripts", MenuBarMenu::Item::transcripts, "Transcripts", "transcripts"},
                      WindowCase{"settings", MenuBarMenu::Item::settings, "Kelm Settings", "settings"},
                      WindowCase{"commands", MenuBarMenu::Item::commands, "Kelm Settings", "settings"}),
    [](const auto& info) { return std::string(info.param.name); });

// The policy may fall back to accessory only when the last window closes, so the test closes one
// of two and expects no change.
TEST_F(ShellTest, ClosingOneOfTwoWindowsKeepsKelmAnOrdinaryApplication)
{
    action(MenuBarMenu::Item::chatHistory)->trigger();
    action(MenuBarMenu::Item::transcripts)->trigger();
    ASSERT_TRUE(waitUntil([&] { return windowsTitled(QStringLiteral("Transcripts")).size() == 1; }));
    QWindow* transcripts = windowsTitled(QStringLiteral("Transcripts")).first();
    EXPECT_TRUE(waitUntil([&] { return isFocused(transcripts); })) << "the later window is in front";
    transcripts->close();
    // The expected result is that nothing changes, and waitUntil would accept that at once. The
    // fixed wait gives a wrong switch to accessory time to show itself.
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(state().activationPolicy(), AppState::ActivationPolicy::regular) << "the chat window is still open";
}

// Checks the tab in both directions, from the state to the tab bar and back, and then across
// closing and reopening the window. The number of a SettingsTab value doubles as the index in the
// bar, so the enum and the tabs must stay in the same order.
TEST_F(ShellTest, CommandsOpensSettingsOnItsTabAndSettingsKeepsThatTab)
{
    // Begins on another tab, so that finding commands selected afterwards must be the work of the
    // menu item.
    state().setSelectedSettingsTab(AppState::SettingsTab::general);
    action(MenuBarMenu::Item::commands)->trigger();
    ASSERT_TRUE(waitUntil([&] { return delegate->scenes()->window(SceneWindows::settingsIdentifier); }));
    QQuickWindow* settings = delegate->scenes()->window(SceneWindows::settingsIdentifier);
    EXPECT_EQ(state().selectedSettingsTab(), AppState::SettingsTab::commands);
    QQuickItem* bar = nullptr;
    // The assignment inside the condition is intended: it polls until the item exists and keeps
    // the pointer that was found.
    ASSERT_TRUE(waitUntil([&] { return (bar = findItem(settings, QStringLiteral("settingsTabBar"))); }));
    EXPECT_EQ(bar->property("currentIndex").toInt(), int(AppState::SettingsTab::commands));
    EXPECT_EQ(settings->size(), QSize(780, 580));

    // The tabs, in order.
    QStringList labels;
    for (const char* key : {"general", "models", "mcp", "commands", "tools", "about"}) {
        QQuickItem* tab = findItem(settings, QStringLiteral("tab_%1").arg(QLatin1String(key)));
        ASSERT_NE(tab, nullptr) << key;
        labels << tab->property("text").toString();
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("General"), QStringLiteral("Models"), QStringLiteral("MCP"),
                                   QStringLiteral("Commands"), QStringLiteral("Tools"), QStringLiteral("About")}));

    // Choosing a tab in the window writes it back to the state.
    QMetaObject::invokeMethod(bar, "setCurrentIndex", Q_ARG(int, int(AppState::SettingsTab::tools)));
    // No wait is needed, as a call within one thread runs directly and the state has changed by
    // the time it returns.
    EXPECT_EQ(state().selectedSettingsTab(), AppState::SettingsTab::tools);
    // Leaves commands selected for the reopening below, where the plain Settings item must not
    // choose a tab of its own.
    QMetaObject::invokeMethod(bar, "setCurrentIndex", Q_ARG(int, int(AppState::SettingsTab::commands)));

    settings->close();
    // The old window has to be gone first. Otherwise the trigger could simply bring it back, and
    // nothing would be learned about a newly opened one.
    ASSERT_TRUE(waitUntil([&] { return !delegate->scenes()->window(SceneWindows::settingsIdentifier); }));
    action(MenuBarMenu::Item::settings)->trigger();
    ASSERT_TRUE(waitUntil([&] { return delegate->scenes()->window(SceneWindows::settingsIdentifier); }));
    // Both settings and bar pointed into the closed window, so they are looked up again before
    // use.
    settings = delegate->scenes()->window(SceneWindows::settingsIdentifier);
    ASSERT_TRUE(waitUntil([&] { return (bar = findItem(settings, QStringLiteral("settingsTabBar"))); }));
    EXPECT_EQ(bar->property("currentIndex").toInt(), int(AppState::SettingsTab::commands));
}

TEST_F(ShellTest, CheckForUpdatesOpensNothingAndLeavesTheTrayAlone)
{
    state().setActivationPolicy(AppState::ActivationPolicy::accessory);
    // Counts every top-level window, including hidden ones and those the shell had from the start,
    // so only the difference matters.
    const qsizetype windowsBefore = QGuiApplication::topLevelWindows().size();
    action(MenuBarMenu::Item::checkForUpdates)->trigger();
    // Gives a window that should not appear time to do so before the count is compared.
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(state().activationPolicy(), AppState::ActivationPolicy::accessory);
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windowsBefore);
}

// Opens the windows through the scenes instead of the tray, and checks that each shows its content
// and not the notice for a store that failed to open.
TEST_F(ShellTest, WindowsShowTheirContentWhileTheStoreWorks)
{
    StoreError error;
    // Saved before the transcripts window opens, so the list has one row to load at the start.
    ASSERT_TRUE(delegate->sharedModelContainer()->save(
        Transcript(QStringLiteral("Remember the milk"), 2.5, Transcript::voicePasteSource()), &error));

    for (const QString& id : {SceneWindows::settingsIdentifier, SceneWindows::chatHistoryIdentifier,
                              SceneWindows::transcriptsIdentifier}) {
        SCOPED_TRACE(id.toStdString());
        QQuickWindow* window = delegate->scenes()->open(id);
        ASSERT_NE(window, nullptr);
        // The notice is expected to exist in a healthy window too, merely hidden. Finding it first
        // keeps a renamed item from passing as an invisible one.
        QQuickItem* notice = findItem(window, QStringLiteral("storeUnavailableNotice"));
        ASSERT_NE(notice, nullptr);
        EXPECT_FALSE(notice->isVisible());
        QQuickItem* content = findItem(window, QStringLiteral("sceneContent"));
        ASSERT_NE(content, nullptr);
        // The item property stays null until the content has been created, which may come after
        // the window itself.
        EXPECT_TRUE(waitUntil([&] { return content->property("item").value<QObject*>() != nullptr; }));
    }
    QQuickWindow* transcripts = delegate->scenes()->window(SceneWindows::transcriptsIdentifier);
    QQuickItem* list = findItem(transcripts, QStringLiteral("transcriptList"));
    ASSERT_NE(list, nullptr);
    // Counts the transcript saved above as the only one, so any other transcript in this store
    // would break the check.
    EXPECT_EQ(list->property("count").toInt(), 1);
    // The list follows the store.
    delegate->sharedModelContainer()->save(Transcript(QStringLiteral("Second"), 1, Transcript::commandSource()));
    // The count must go from 1 to 2 in the window that is already open, without reopening it.
    EXPECT_TRUE(waitUntil([&] { return list->property("count").toInt() == 2; }));

    // The chat-history window never gets smaller than 900 by 600.
    QQuickWindow* history = delegate->scenes()->window(SceneWindows::chatHistoryIdentifier);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->minimumSize(), QSize(900, 600));
    EXPECT_GE(history->width(), 900);
    EXPECT_GE(history->height(), 600);
}

// Opens the bar by two routes and counts both on one spy: the menu item brings the count to 1 and
// the shortcut brings it to 2.
TEST_F(ShellTest, NewChatAndAltSpaceOpenTheCommandBarOnce)
{
    CommandBarController* bar = delegate->commandBarController();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(state().commandBarController(), bar);
    EXPECT_EQ(state().hotkeyManager(), delegate->hotkeyManager());
    EXPECT_NE(state().voicePasteController(), nullptr);
    QSignalSpy shown(bar, &CommandBarController::commandBarShown);

    PasteTarget other;
    ASSERT_TRUE(other.isReady());
    action(MenuBarMenu::Item::newChat)->trigger();
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 1; }));
    bar->hideCommandBar();
    spin(std::chrono::milliseconds(200));

    // The global shortcut registered at start-up: one press and release, one
    // bar.
    EXPECT_TRUE(GlobalShortcuts::shared().isGrabbed(HotkeyManager::showCommandBarName));
    EXPECT_TRUE(GlobalShortcuts::shared().isGrabbed(HotkeyManager::voicePasteName));
    // The focus has to be back with the other application, so that the shortcut is pressed over a
    // foreign window.
    ASSERT_TRUE(other.waitUntilFrontmost());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 2; }));
    // Waits on after the second showing, so that a further one, for instance from the key release,
    // would raise the count to 3 and fail the next check.
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(shown.count(), 2);
    EXPECT_TRUE(logText().contains(QStringLiteral("Default hotkey triggered: showCommandBar")));
}

// The shortcut pressed over one of Kelm's own windows: the bar opens, once,
// for the application used before; Kelm's window is neither read nor sent
// Ctrl+C, even with a prompt that asks for the selection.
TEST_F(ShellTest, AltSpaceOverTheChatHistoryOpensTheBarForThePreviousSource)
{
    CommandBarController* bar = delegate->commandBarController();
    ASSERT_NE(bar, nullptr);
    ModelStore* store = delegate->sharedModelContainer();
    std::optional<AppSettings> settings = store->fetchSettings();
    ASSERT_TRUE(settings);
    // The prompt lives in the store and would carry over to later tests, so it is kept here and
    // written back at the end.
    const QString promptBefore = settings->globalSystemPrompt;
    settings->globalSystemPrompt = QStringLiteral("Selected: {{selectedText}}");
    ASSERT_TRUE(store->save(*settings));
    QSignalSpy shown(bar, &CommandBarController::commandBarShown);

    // The first opening of the bar happens over this application, which makes it the previous
    // source that the second opening must fall back to.
    PasteTarget source;
    ASSERT_TRUE(source.isReady());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 1; }));
    spin(std::chrono::milliseconds(1500)); // the bar's own clipboard read is over
    bar->hideCommandBar();

    QQuickWindow* history = delegate->scenes()->open(SceneWindows::chatHistoryIdentifier);
    ASSERT_NE(history, nullptr);
    ASSERT_TRUE(waitUntil([&] { return isFocused(history); }));
    QQuickItem* input = findItem(history, QStringLiteral("chatInput"));
    ASSERT_NE(input, nullptr);
    // Synthetic keys go to whatever has the focus, so the input must hold it inside the window
    // before anything is typed.
    input->forceActiveFocus();
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("kelm words")}));
    ASSERT_TRUE(waitUntil([&] { return input->property("text").toString() == QStringLiteral("kelm words"); }));
    // Selecting the text sets up two checks. Reading Kelm's window would yield "kelm words" as the
    // selection, and a space that slipped through would replace the selected text in the input.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(waitUntil([&] { return shown.count() == 2; })) << "the shortcut did nothing over Kelm's window";
    spin(std::chrono::milliseconds(1500));
    EXPECT_EQ(shown.count(), 2);
    EXPECT_EQ(state().sourceAppPID(), std::optional<qint32>(qint32(source.pid())));
    ASSERT_NE(bar->viewModel(), nullptr);
    // Having no selection at all passes as well; only Kelm's own text is ruled out.
    EXPECT_NE(bar->viewModel()->snapshot()->selectedText, std::optional<QString>(QStringLiteral("kelm words")));
    // The space of the shortcut went nowhere.
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("kelm words"));

    settings->globalSystemPrompt = promptBefore;
    store->save(*settings);
}

// The tray's message balloon on screen holding `text`, if any.
bool balloonShows(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // QBalloonTip is private to Qt and cannot be named in a cast, so the widget is recognised
        // by its class name.
        if (!widget->isVisible() || qstrcmp(widget->metaObject()->className(), "QBalloonTip") != 0)
            continue;
        // Matches a part of any label, so callers may pass just the start of a sentence. An empty
        // text would match every label, so callers must not pass one.
        for (QLabel* label : widget->findChildren<QLabel*>())
            if (label->text().contains(text))
                return true;
    }
    return false;
}

// The sentence the speech service gives for its refusal to record: no model
// downloaded, or (without the speech helper beside the test program) no
// engine.
QString speechRefusal(const SpeechToTextManager& stt)
{
    // Only the notDownloaded state has a fixed sentence; for the other states the reason is the
    // text carried by the status itself.
    return stt.modelStatus().kind == STTModelStatus::Kind::notDownloaded ? SpeechToTextManager::modelNotDownloadedText
                                                                           : stt.modelStatus().text;
}

TEST_F(ShellTest, VoicePasteShortcutTargetsTheAppInFrontAndStaysIdleWithoutASpeechEngine)
{
    VoicePasteController* voice = state().voicePasteController();
    ASSERT_NE(voice, nullptr);
    // The whole test rests on there being no usable model. With one, the shortcut would be
    // expected to record.
    ASSERT_FALSE(state().sttManager()->isModelReady());
    PasteTarget other;
    ASSERT_TRUE(other.isReady());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+shift+space")}));
    // The process id in the log line shows that the target was the application in front when the
    // keys were pressed.
    const QString started = QStringLiteral("Started voice paste recording for pid=%1").arg(other.pid());
    EXPECT_TRUE(waitUntil([&] { return logText().contains(started); })) << logText().toStdString();
    // No speech model here: the manager refuses to record and says why, in
    // the log and to the user, on the tray icon.
    EXPECT_TRUE(waitUntil([&] { return logText().contains(QStringLiteral("[STT] beginRecording")); })) << logText().toStdString();
    const QString why = speechRefusal(*state().sttManager());
    // The status text could be empty, and balloonShows would then accept any visible balloon.
    ASSERT_FALSE(why.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return balloonShows(why); })) << why.toStdString();
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(voice->state(), VoicePasteController::State::idle);
    EXPECT_FALSE(voice->sourceAppPID()) << "no recording, so no paste target is kept";
}

// Compares the reason in three places: the argument of the refusal signal, the speech service's
// status, and the balloon on the tray.
TEST_F(ShellTest, CtrlMInTheBarWithoutASpeechModelSaysWhatIsMissing)
{
    CommandBarController* bar = delegate->commandBarController();
    ASSERT_NE(bar, nullptr);
    ASSERT_FALSE(state().sttManager()->isModelReady());
    QSignalSpy shown(bar, &CommandBarController::commandBarShown);
    QSignalSpy refused(state().sttManager(), &SpeechToTextManager::recordingRefused);
    action(MenuBarMenu::Item::newChat)->trigger();
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 1; }));
    // The bar may not have a window yet, so the pointer is checked first. Ctrl+M must wait for the
    // focus, or it would go to another window.
    ASSERT_TRUE(waitUntil([&] { return bar->window() && isFocused(bar->window()); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+m")}));
    ASSERT_TRUE(waitUntil([&] { return refused.count() == 1; })) << "Ctrl+M did nothing";
    // The first argument of the first refusal, which is the sentence meant for the user.
    const QString why = refused.at(0).at(0).toString();
    EXPECT_EQ(why, speechRefusal(*state().sttManager()));
    EXPECT_TRUE(waitUntil([&] { return balloonShows(why); })) << why.toStdString();
    EXPECT_FALSE(state().sttManager()->isRecording());
}

// Another X client takes the keys first, so registering the command must fail, and the failure
// must be reported with the keys and the command's name.
TEST_F(ShellTest, ACommandShortcutHeldByAnotherProgramIsShownOnTheTrayIcon)
{
    Command command(QStringLiteral("Summarise"), QStringLiteral("Summarise {{selectedText}}"), OutputMode::showInChat);
    command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
    ASSERT_TRUE(delegate->sharedModelContainer()->save(command));
    // Registration is given only the command, so the keys have to be stored under its identifier
    // beforehand.
    GlobalShortcuts::shared().setShortcut(*command.hotkeyIdentifier, KeySymbols::parse(QStringLiteral("Ctrl+Alt+K")));

    KeyHolder other;
    // X gives a key combination to the first client that grabs it and refuses the next, so this
    // must come before Kelm registers its own. Mod1 is the usual modifier for Alt.
    ASSERT_TRUE(other.grab(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    delegate->hotkeyManager()->registerCommandHotkey(command);

    EXPECT_TRUE(GlobalShortcuts::shared().isHeldByAnotherProgram(*command.hotkeyIdentifier));
    EXPECT_TRUE(waitUntil([] {
        return balloonShows(QStringLiteral("Ctrl+Alt+K is already used by another program, so Kelm can't use it "
                                           "to run the command \u201CSummarise\u201D."));
    }));
    EXPECT_TRUE(logText().contains(QStringLiteral("Shortcut is held by another program name=%1 keys=Ctrl+Alt+K")
                                       .arg(*command.hotkeyIdentifier)));
    // Lets go of the shortcut, so that it does not stay active in the later tests.
    GlobalShortcuts::shared().disable(*command.hotkeyIdentifier);
}

// Runs a conflict through to its end: the keys are refused and reported, the holder goes away, and
// opening Settings makes Kelm take the keys and withdraw the report. The last part presses them to
// show that the grab really works.
TEST_F(ShellTest, AShortcutFreedByTheOtherProgramIsTakenWhenSettingsOpensAndItsReportGoes)
{
    Command command(QStringLiteral("Translate"), QStringLiteral("Translate {{selectedText}}"), OutputMode::showInChat);
    command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
    const QString name = *command.hotkeyIdentifier;
    ASSERT_TRUE(delegate->sharedModelContainer()->save(command));
    GlobalShortcuts::shared().setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+L")));

    // Held by pointer so that it can be destroyed in the middle of the test, which gives the keys
    // back.
    auto other = std::make_unique<KeyHolder>();
    ASSERT_TRUE(other->grab(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    delegate->hotkeyManager()->registerCommandHotkey(command);
    const QString report = QStringLiteral("Ctrl+Alt+L is already used by another program");
    // The report must be seen first, since its disappearance further down would prove nothing if
    // it had never been shown.
    ASSERT_TRUE(waitUntil([&] { return balloonShows(report); }));

    other.reset(); // the other program lets the keys go
    // Opening Settings is what prompts the new attempt here; the test does not register the
    // command a second time.
    action(MenuBarMenu::Item::settings)->trigger();
    EXPECT_TRUE(waitUntil([&] { return GlobalShortcuts::shared().isGrabbed(name); }));
    EXPECT_TRUE(waitUntil([&] { return !balloonShows(report); })) << "the report outlived the conflict";
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Shortcut taken once freed by the other program name=%1 keys=Ctrl+Alt+L").arg(name)));

    // The keys work: the command's bar opens.
    closeAllWindows();
    CommandBarController* bar = delegate->commandBarController();
    ASSERT_NE(bar, nullptr);
    QSignalSpy shown(bar, &CommandBarController::commandBarShown);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+l")}));
    EXPECT_TRUE(waitUntil([&] { return shown.count() >= 1; }));
    EXPECT_TRUE(logText().contains(QStringLiteral("Command hotkey triggered: Translate")));
    GlobalShortcuts::shared().disable(name);
}

} // namespace
