// Kelm's shell when its data folder can't be used (a file stands where the
// folder should be): the alert appears once, the tray menu is still whole,
// every window shows the store-unavailable notice for its kind with the path
// and the reason, and no global shortcut is taken.
#include "ShellTestSupport.h"

#include "App/MenuBarMenu.h"
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "platform/x11/GlobalShortcuts.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

using namespace DesktopTest;
using namespace ShellTest;

namespace {

// The hook puts an empty regular file named "kelm" in the data home. A path that runs through a
// regular file can't be opened, so kelm/KelmData.sqlite fails for any user, root included, which a
// folder with its permissions removed would not ensure.
AppDelegate& blockedShell()
{
    return shell([](const QString& dataHome) {
        QFile blocker(dataHome + QStringLiteral("/kelm"));
        // Opening for writing is what creates the file; nothing needs to be written, and the
        // destructor closes it.
        blocker.open(QIODevice::WriteOnly);
    });
}

// Reads the top-level widgets afresh on each call and skips hidden boxes, so a dismissed alert
// stops counting even if its object still exists. The pointers are borrowed.
QList<QMessageBox*> visibleAlerts()
{
    QList<QMessageBox*> alerts;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            alerts << box;
    return alerts;
}

class BlockedStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gtest runs TearDown even when SetUp stops early, which is why TearDown asks for the
        // desktop again before it touches windows.
        REQUIRE_DESKTOP();
        delegate = &blockedShell();
        ASSERT_TRUE(delegate->isInteractiveStartupDone());
    }
    void TearDown() override
    {
        if (haveDesktop())
            closeAllWindows();
    }
    // Borrowed, and set anew in SetUp because gtest builds a fresh fixture for each test.
    AppDelegate* delegate = nullptr;
};

// Runs first (gtest keeps declaration order): the alert from start-up is
// still on screen.
TEST_F(BlockedStoreTest, AlertAppearsOnceWithThePathAndReason)
{
    EXPECT_EQ(delegate->sharedModelContainer(), nullptr);
    const std::optional<QString> failure = delegate->appState().modelStoreFailureMessage();
    ASSERT_TRUE(failure);
    const QStringList lines = failure->split(QLatin1Char('\n'));
    // An assertion that stops the test, since the lines are indexed next: summary, path, reason.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Kelm could not open its local data store."));
    EXPECT_EQ(lines[1], QStringLiteral("Path: ") + dataHome() + QStringLiteral("/kelm/KelmData.sqlite"));
    // Just the prefix is pinned; the words after it depend on what the failed open reported.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Reason: ")));

    // Waits for exactly one, so a second alert fails here just as a missing one does.
    ASSERT_TRUE(waitUntil([] { return visibleAlerts().size() == 1; }));
    QMessageBox* alert = visibleAlerts().first();
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Data Store Unavailable"));
    EXPECT_EQ(alert->text(), QStringLiteral("Data Store Unavailable"));
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    // A fixed sentence, a blank line, then the same three lines checked above, so the alert and
    // the state have to agree.
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("Kelm could not open its local data store, so the command bar and saved history are "
                             "disabled until this is fixed.\n\n")
                  + *failure);
    EXPECT_TRUE(delegate->hasShownModelStoreAlert());

    // Dismissed; opening every window afterwards never brings it back.
    alert->accept();
    // The count must be back at zero first, or the old alert could be taken for a new one below.
    ASSERT_TRUE(waitUntil([] { return visibleAlerts().isEmpty(); }));
    for (MenuBarMenu::Item item : {MenuBarMenu::Item::chatHistory, MenuBarMenu::Item::transcripts,
                                   MenuBarMenu::Item::settings, MenuBarMenu::Item::newChat})
        delegate->menuBarMenu()->action(item)->trigger();
    // An alert that never comes can't be waited for, so a late one gets a fixed half second to
    // show up.
    spin(std::chrono::milliseconds(500));
    EXPECT_TRUE(visibleAlerts().isEmpty());
}

struct NoticeCase {
    // Becomes the test's name suffix, where gtest takes no hyphen: "chatHistory" here,
    // "chat-history" as the identifier.
    const char* name;
    MenuBarMenu::Item item;
    const char* identifier;
    const char* explanation;
};

// The fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class WindowNotice : public BlockedStoreTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(WindowNotice, NamesItsKindAndShowsTheFailure)
{
    const NoticeCase& c = GetParam();
    delegate->menuBarMenu()->action(c.item)->trigger();
    QQuickWindow* window = nullptr;
    // The assignment inside the condition is intended: the wait ends once the lookup gives a
    // window, and that pointer is kept for the checks below.
    ASSERT_TRUE(waitUntil([&] { return (window = delegate->scenes()->window(QString::fromLatin1(c.identifier))); }));
    EXPECT_TRUE(waitUntil([&] { return isFocused(window); }));

    QQuickItem* notice = findItem(window, QStringLiteral("storeUnavailableNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    // A missing item yields "<missing>", so the comparison fails with a readable message instead
    // of dereferencing null.
    auto text = [&](const char* name) {
        QQuickItem* item = findItem(window, QString::fromLatin1(name));
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    };
    EXPECT_EQ(text("noticeTitle"), QStringLiteral("Data Store Unavailable"));
    EXPECT_EQ(text("noticeExplanation"), QString::fromUtf8(c.explanation));
    EXPECT_EQ(text("noticeHint"), QStringLiteral("Check disk permissions and restart the app if this persists."));
    EXPECT_EQ(text("noticeDetails"), *delegate->appState().modelStoreFailureMessage());
    QQuickItem* details = findItem(window, QStringLiteral("noticeDetails"));
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(details->property("selectByMouse").toBool()) << "the path and reason can be copied";

    // The content item itself must exist; it is its "item" property that has to stay null.
    QQuickItem* content = findItem(window, QStringLiteral("sceneContent"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->property("item").value<QObject*>(), nullptr) << "no content runs without the store";
    EXPECT_GE(window->width(), 560);
    EXPECT_GE(window->height(), 360);
}

// The last argument names each case, giving for example
// Windows/WindowNotice.NamesItsKindAndShowsTheFailure/settings.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowNotice,
    ::testing::Values(
        NoticeCase{"settings", MenuBarMenu::Item::settings, "settings",
                   "Settings is temporarily unavailable because the local SQLite store could not be initialized."},
        NoticeCase{"chatHistory", MenuBarMenu::Item::chatHistory, "chat-history",
                   "Chat history is temporarily unavailable because the local SQLite store could not be initialized."},
        NoticeCase{"transcripts", MenuBarMenu::Item::transcripts, "transcripts",
                   "Transcripts is temporarily unavailable because the local SQLite store could not be initialized."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockedStoreTest, NoShortcutIsTakenAndNoCommandBarExists)
{
    EXPECT_EQ(delegate->hotkeyManager(), nullptr);
    EXPECT_EQ(delegate->appState().hotkeyManager(), nullptr);
    EXPECT_EQ(delegate->appState().commandBarController(), nullptr);
    EXPECT_EQ(delegate->appState().voicePasteController(), nullptr);
    // These two ask Kelm's own side; the grabs below ask the X server.
    EXPECT_FALSE(GlobalShortcuts::shared().isGrabbed(HotkeyManager::showCommandBarName));
    EXPECT_FALSE(GlobalShortcuts::shared().isGrabbed(HotkeyManager::voicePasteName));

    // The X server agrees: another program can take both combinations.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    // A separate connection is needed because the server refuses a key grab only when a different
    // client holds the same combination.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    // Returns an allocated list of keycodes that the caller frees; the first is enough here.
    xcb_keycode_t* space = xcb_key_symbols_get_keycode(symbols, XK_space);
    ASSERT_NE(space, nullptr);
    // Mod1 alone, then Mod1 with Shift: masks 8 and 8 | 1 = 9, the numbers a failure prints.
    for (quint16 modifiers : {quint16(XCB_MOD_MASK_1), quint16(XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT)}) {
        // The checked request waits for the server's answer: null means the grab was granted, and
        // a combination already taken comes back as an access error.
        xcb_generic_error_t* error = xcb_request_check(
            other, xcb_grab_key_checked(other, 1, root, modifiers, space[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        EXPECT_EQ(error, nullptr) << "modifiers " << modifiers;
        // Freeing null does nothing, so the granted case needs no branch.
        std::free(error);
    }
    std::free(space);
    xcb_key_symbols_free(symbols);
    // Closing the connection also releases both grabs, leaving the keys free for whatever runs
    // next.
    xcb_disconnect(other);
}

TEST_F(BlockedStoreTest, TheTrayMenuIsStillWhole)
{
    const QList<QAction*> actions = delegate->menuBarMenu()->menu()->actions();
    QAction* checkForUpdates = delegate->menuBarMenu()->action(MenuBarMenu::Item::checkForUpdates);
    QStringList texts;
    for (QAction* action : actions) {
        // "Check for Updates..." is there only when the build has an
        // updater, store or not.
        const bool shown = action != checkForUpdates || delegate->appState().updaterController() != nullptr;
        // Separators are checked here too; they are left out only when the texts are gathered.
        EXPECT_EQ(action->isEnabled(), shown);
        EXPECT_EQ(action->isVisible(), shown);
        if (!action->isSeparator())
            texts << action->text();
    }
    // Texts are gathered whether or not the action is visible, so the update entry belongs in this
    // list even in a build without an updater. The order counts as well.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("New Chat"), QStringLiteral("Chat History"),
                                  QStringLiteral("Transcripts"), QStringLiteral("Commands"),
                                  QStringLiteral("Check for Updates..."), QStringLiteral("Settings..."),
                                  QStringLiteral("Quit Kelm")}));
    EXPECT_TRUE(delegate->menuBarMenu()->trayIcon()->isVisible());
}

} // namespace
