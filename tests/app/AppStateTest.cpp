// The shared application state: what a fresh one holds, which writes notify,
// and the window-list rules that switch Kelm between the tray alone and an
// ordinary application (as pure rules, and on real windows).
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Tools/ToolSource.h"
#include "Features/AppServices.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "Features/VoicePaste/VoicePasteController.h"

#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <functional>

using namespace DesktopTest;

namespace {

// Checks AppState and two neighbours by driving them directly and reading back getters, signals
// and window state. The field tests push values through setters and count signals with QSignalSpy,
// so each spy is attached before the writes it is meant to count. The window rules are first run
// on plain WindowListEntry values, then on real QWindows which the WindowListTest fixture creates
// and owns. The state's own window operations do their work on a later turn of the event loop, so
// those tests spin or wait before judging the outcome. Tests share no AppState: each makes its
// own.
TEST(AppStateFresh, HoldsTheStartingValues)
{
    // Declared before the state so that it is destroyed after it: the directory holding the
    // settings file must outlast the object using it. A new directory also means no earlier
    // settings can colour the starting values.
    QTemporaryDir dir;
    AppState state(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
    EXPECT_EQ(state.selectedSettingsTab(), AppState::SettingsTab::general);
    EXPECT_FALSE(state.isCommandBarVisible());
    EXPECT_FALSE(state.useSourceContextForCurrentChat());
    // These checks are about presence, not content: an optional holding an empty string would
    // count as true here and fail.
    EXPECT_FALSE(state.selectedText());
    EXPECT_FALSE(state.sourceAppName());
    EXPECT_FALSE(state.appContextText());
    EXPECT_FALSE(state.ocrText());
    EXPECT_FALSE(state.windowContentText());
    EXPECT_FALSE(state.transcriptText());
    EXPECT_FALSE(state.sourceAppPID());
    EXPECT_FALSE(state.screenshotData());
    EXPECT_FALSE(state.activeConversation());
    EXPECT_FALSE(state.modelStoreFailureMessage());
    EXPECT_EQ(state.modelContainer(), nullptr);
    EXPECT_EQ(state.commandBarController(), nullptr);
    EXPECT_EQ(state.voicePasteController(), nullptr);
    EXPECT_EQ(state.hotkeyManager(), nullptr);
    EXPECT_EQ(state.updaterController(), nullptr);
    // ASSERT rather than EXPECT, because the following lines dereference the pointer and a null
    // one has to end the test first.
    ASSERT_NE(state.sttManager(), nullptr);
    EXPECT_FALSE(state.sttManager()->isRecording());
    EXPECT_FALSE(state.sttManager()->isModelReady());
    ASSERT_NE(state.mcpManager(), nullptr);
    EXPECT_TRUE(state.mcpManager()->serverConfigs().isEmpty());
    // The chat engine sees the same registries through its own interface.
    EXPECT_EQ(state.mcpTools(), static_cast<ToolSource*>(state.mcpManager()));
    ASSERT_NE(state.systemToolManager(), nullptr);
    EXPECT_EQ(state.systemTools(), static_cast<ToolSource*>(state.systemToolManager()));
    // Only that both callables are set is tested; neither is invoked, so no chat stream or title
    // request starts here.
    EXPECT_TRUE(state.chatBackend().streamFactory);
    EXPECT_TRUE(state.chatBackend().titleGenerator);
    // The state owns them.
    EXPECT_EQ(state.sttManager()->parent(), &state);
    // A QObject deletes its children, so a manager with this parent ends together with the state
    // and must not be deleted by anyone else as well.
    EXPECT_EQ(state.systemToolManager()->parent(), &state);
}

// One observable field: how to write two different values to it, and the
// signal that announces a change.
struct FieldCase {
    // Becomes the last part of the test's name through fieldName, so it has to be unique in the
    // list and made of letters, digits or underscores, as GoogleTest requires.
    const char* name;
    std::function<void(AppState&, int)> write; // 0: the starting value, 1 and 2: other values
    // One pointer type fits every row because the listed signals all take no arguments; a signal
    // that carried its value would not fit.
    void (AppState::*signal)();
};

// Turns the step number into an optional text: 0 gives an absent value, 1 gives "value 1", 2 gives
// "value 2". Each call builds a new string, so silence on a repeated write has to come from
// comparing contents.
std::optional<QString> text(int v)
{
    return v == 0 ? std::nullopt : std::optional<QString>(QStringLiteral("value %1").arg(v));
}

class NotifiesOnlyOnChange : public ::testing::TestWithParam<FieldCase> {};

// Writes 0, 1, 1, 0, 2 and expects running totals of 0, 1, 1, 2, 3: a signal for each real change
// and none for a repeat. A setter that always emitted would already fail at the first write.
TEST_P(NotifiesOnlyOnChange, SameValueIsSilentOtherValueNotifiesOnce)
{
    AppState state;
    const FieldCase& field = GetParam();
    QSignalSpy spy(&state, field.signal);
    field.write(state, 0); // the starting value again (absent, false, general)
    EXPECT_EQ(spy.count(), 0) << "writing the starting value again";
    field.write(state, 1);
    EXPECT_EQ(spy.count(), 1);
    field.write(state, 1);
    EXPECT_EQ(spy.count(), 1) << "writing the same value again";
    field.write(state, 0);
    EXPECT_EQ(spy.count(), 2) << "back to the starting value";
    // Value 2 is reached from 0, never straight from 1. The boolean fields rely on this: they
    // write true for both 1 and 2, so a step from 1 to 2 would be no change for them and the count
    // would stay behind.
    field.write(state, 2);
    EXPECT_EQ(spy.count(), 3);
}

std::string fieldName(const ::testing::TestParamInfo<FieldCase>& info)
{
    return info.param.name;
}

// A new observable field is covered by adding a row here. Its write function must map 0 to the
// value a fresh AppState holds, or the first silent write in the test would be counted as a
// change.
INSTANTIATE_TEST_SUITE_P(
    Fields, NotifiesOnlyOnChange,
    ::testing::Values(
        FieldCase{"selectedText", [](AppState& s, int v) { s.setSelectedText(text(v)); }, &AppState::selectedTextChanged},
        FieldCase{"sourceAppName", [](AppState& s, int v) { s.setSourceAppName(text(v)); }, &AppState::sourceAppNameChanged},
        FieldCase{"appContextText", [](AppState& s, int v) { s.setAppContextText(text(v)); }, &AppState::appContextTextChanged},
        FieldCase{"ocrText", [](AppState& s, int v) { s.setOcrText(text(v)); }, &AppState::ocrTextChanged},
        FieldCase{"windowContentText", [](AppState& s, int v) { s.setWindowContentText(text(v)); },
                  &AppState::windowContentTextChanged},
        FieldCase{"transcriptText", [](AppState& s, int v) { s.setTranscriptText(text(v)); }, &AppState::transcriptTextChanged},
        FieldCase{"modelStoreFailureMessage", [](AppState& s, int v) { s.setModelStoreFailureMessage(text(v)); },
                  &AppState::modelStoreFailureMessageChanged},
        FieldCase{"sourceAppPID",
                  [](AppState& s, int v) { s.setSourceAppPID(v == 0 ? std::nullopt : std::optional<qint32>(1000 + v)); },
                  &AppState::sourceAppPIDChanged},
        // A fresh buffer each time: equal contents must count as the same value.
        FieldCase{"screenshotData",
                  [](AppState& s, int v) {
                      // For 1 this builds sixteen 'b' and a zero byte, 17 bytes in all; for 2 the
                      // letter is 'c'.
                      s.setScreenshotData(v == 0 ? std::nullopt
                                                 : std::optional<QByteArray>(QByteArray(16, char('a' + v)).append('\0')));
                  },
                  &AppState::screenshotDataChanged},
        FieldCase{"isCommandBarVisible", [](AppState& s, int v) { s.setCommandBarVisible(v != 0); },
                  &AppState::isCommandBarVisibleChanged},
        FieldCase{"useSourceContextForCurrentChat", [](AppState& s, int v) { s.setUseSourceContextForCurrentChat(v != 0); },
                  &AppState::useSourceContextForCurrentChatChanged},
        FieldCase{"selectedSettingsTab",
                  [](AppState& s, int v) {
                      s.setSelectedSettingsTab(v == 0 ? AppState::SettingsTab::general
                                               : v == 1 ? AppState::SettingsTab::commands
                                                        : AppState::SettingsTab::about);
                  },
                  &AppState::selectedSettingsTabChanged}),
    fieldName);

TEST(AppStateNotifies, ScreenshotWithEqualBytesInAnotherBufferIsNoChange)
{
    AppState state;
    const QByteArray jpeg = QByteArray::fromHex("ffd8ffe000104a464946");
    // Set before the spy exists, so this first change stays out of the counts below.
    state.setScreenshotData(jpeg);
    QSignalSpy spy(&state, &AppState::screenshotDataChanged);
    // The constructor taking a pointer and a size copies the bytes. Plain assignment would share
    // the buffer, and a setter comparing addresses instead of contents would then pass unnoticed.
    QByteArray copy(jpeg.constData(), jpeg.size()); // a separate buffer
    ASSERT_NE(copy.constData(), jpeg.constData());
    state.setScreenshotData(copy);
    EXPECT_EQ(spy.count(), 0);
    // The optional still has a value here, though its array is empty. The setter has to keep three
    // cases apart: absent, present but empty, and present with bytes.
    state.setScreenshotData(QByteArray()); // present but empty differs from a JPEG
    EXPECT_EQ(spy.count(), 1);
    state.setScreenshotData(std::nullopt); // absent differs from present-and-empty
    EXPECT_EQ(spy.count(), 2);
}

// The controllers are null in a fresh state, so passing null changes nothing, yet one signal is
// expected from each setter. The "same value is silent" rule of the other fields must not be
// extended to these three.
TEST(AppStateNotifies, ControllerHandOverAlwaysNotifies)
{
    AppState state;
    QSignalSpy commandBar(&state, &AppState::commandBarControllerChanged);
    QSignalSpy voicePaste(&state, &AppState::voicePasteControllerChanged);
    QSignalSpy hotkeys(&state, &AppState::hotkeyManagerChanged);
    state.setCommandBarController(nullptr);
    state.setVoicePasteController(nullptr);
    state.setHotkeyManager(nullptr);
    EXPECT_EQ(commandBar.count(), 1);
    EXPECT_EQ(voicePaste.count(), 1);
    EXPECT_EQ(hotkeys.count(), 1);
}

// A command that needs a spoken transcript waits for it; when the microphone
// can't start (no speech engine), nothing would ever end that recording, so
// the command gets its answer (no transcript) instead of waiting forever.
TEST(VoicePaste, ACommandWaitingForATranscriptIsAnsweredWhenRecordingCannotStart)
{
    QTemporaryDir dir;
    AppState state(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
    // Declared after the state it points to, so it is destroyed first and never outlives it.
    VoicePasteController voice(&state);
    int answers = 0;
    // Starts with a value so that the later check for an absent transcript proves the callback
    // delivered one; an optional that began empty would pass without any answer.
    std::optional<QString> transcript = QStringLiteral("unset");
    voice.recordForCommand([&](std::optional<QString> text) {
        ++answers;
        transcript = text;
    });
    EXPECT_TRUE(waitUntil([&] { return answers == 1; }));
    EXPECT_FALSE(transcript);
    EXPECT_FALSE(voice.isRecordingForCommand());
    EXPECT_EQ(voice.state(), VoicePasteController::State::idle);
    // Gives the event loop another 50 ms in which a second, late answer would show up: the
    // callback must run exactly once.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(answers, 1);
}

// --- The window-list rules on described windows ---------------------------

constexpr WindowListEntry primary{true, true, false};
// Differs from primary in its first flag alone, as untitled does in the second and dialog in the
// third. Each of them therefore shows that one wrong flag is enough to stop a window from counting
// as primary.
constexpr WindowListEntry minimised{false, true, false};
constexpr WindowListEntry panel{true, false, true};    // the command bar, overlays, the background widget
constexpr WindowListEntry dialog{true, true, true};    // the store alert
constexpr WindowListEntry untitled{true, false, false}; // the tray icon's window

struct RulesCase {
    const char* name;
    QList<WindowListEntry> windows;
    bool restoresAccessory;
    // Index into windows of the one to bring forward, or -1 when none qualifies.
    qsizetype focused;
};

class WindowRules : public ::testing::TestWithParam<RulesCase> {};

// Puts both rules to the same list because they have to agree: in these cases accessory mode is
// restored just where there is no window to focus.
TEST_P(WindowRules, RestoreAndFocusPickTheRightWindows)
{
    EXPECT_EQ(WindowListRules::shouldRestoreAccessoryMode(GetParam().windows), GetParam().restoresAccessory);
    EXPECT_EQ(WindowListRules::windowToFocus(GetParam().windows), GetParam().focused);
}

// In the last row the primaries sit at 0 and 2 and the minimised window at 3. The answer is 2, so
// the rule takes the last primary window, not the first one and not simply the last entry.
INSTANTIATE_TEST_SUITE_P(
    Lists, WindowRules,
    ::testing::Values(RulesCase{"noWindowAtAll", {}, true, -1},
                      RulesCase{"onlyPanels", {panel, panel, untitled}, true, -1},
                      RulesCase{"onlyTheAlert", {dialog}, true, -1},
                      RulesCase{"onePrimaryAmongPanels", {panel, primary, panel}, false, 1},
                      RulesCase{"theMinimisedOneDoesNotCount", {minimised, panel}, true, -1},
                      RulesCase{"twoPrimariesTheLaterIsFocused", {primary, panel, primary, minimised}, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The rules on real windows --------------------------------------------

class WindowListTest : public ::testing::Test {
protected:
    // Destroys the windows while the application still runs and then handles the events this
    // leaves behind, so that they don't reach the next test.
    void TearDown() override
    {
        windows.clear();
        QCoreApplication::processEvents();
    }

    // The fixture keeps ownership and the caller gets a borrowed pointer, valid until TearDown. It
    // stays valid when the vector grows, since only the unique_ptr moves, not the window. The
    // window is returned hidden.
    QWindow* make(const QString& title, Qt::WindowFlags flags = Qt::Window)
    {
        auto window = std::make_unique<QWindow>();
        window->setFlags(flags);
        window->setTitle(title);
        window->resize(320, 200);
        windows.push_back(std::move(window));
        return windows.back().get();
    }

    // show() only asks for the window; it counts as shown once the window system exposes it.
    // Returns false if that doesn't happen in time, so callers assert the result.
    static bool showAndWait(QWindow* window)
    {
        window->show();
        return waitUntil([&] { return window->isExposed(); });
    }

    // Runs the queued work of the two operations.
    static void settle() { spin(std::chrono::milliseconds(50)); }

    std::vector<std::unique_ptr<QWindow>> windows;
};

TEST_F(WindowListTest, WindowsDescribeThemselvesAsTheRulesExpect)
{
    QWindow* chat = make(QStringLiteral("Chat"));
    QWindow* bar = make(QStringLiteral("Command bar"), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QWindow* alert = make(QStringLiteral("Data Store Unavailable"), Qt::Dialog);
    // The same window is checked again once shown and then counts as primary, so being visible is
    // part of the rule and not just the window's type.
    EXPECT_FALSE(WindowListRules::isPrimaryWindow(WindowListRules::describe(*chat))) << "hidden";
    ASSERT_TRUE(showAndWait(chat));
    ASSERT_TRUE(showAndWait(bar));
    ASSERT_TRUE(showAndWait(alert));
    EXPECT_TRUE(WindowListRules::isPrimaryWindow(WindowListRules::describe(*chat)));
    EXPECT_FALSE(WindowListRules::isPrimaryWindow(WindowListRules::describe(*bar)));
    EXPECT_FALSE(WindowListRules::isPrimaryWindow(WindowListRules::describe(*alert)));
}

TEST_F(WindowListTest, ClosingTheLastPrimaryWindowReturnsToTheTray)
{
    AppState state;
    // Set explicitly so that the return to accessory at the end is a real change and not the
    // policy the state began with.
    state.setActivationPolicy(AppState::ActivationPolicy::regular);
    QWindow* settings = make(QStringLiteral("Kelm Settings"));
    QWindow* chat = make(QStringLiteral("Chat"));
    QWindow* bar = make(QStringLiteral("Command bar"), Qt::Tool | Qt::FramelessWindowHint);
    ASSERT_TRUE(showAndWait(settings));
    ASSERT_TRUE(showAndWait(chat));
    ASSERT_TRUE(showAndWait(bar));

    settings->close();
    state.restoreAccessoryModeIfPossible();
    EXPECT_EQ(state.activationPolicy(), AppState::ActivationPolicy::regular) << "the work runs on a later turn";
    settle();
    EXPECT_EQ(state.activationPolicy(), AppState::ActivationPolicy::regular) << "the chat window is still open";

    chat->close();
    // Asked for again after the second close: the first request ran while the chat window was open
    // and left the policy as it was.
    state.restoreAccessoryModeIfPossible();
    settle();
    EXPECT_EQ(state.activationPolicy(), AppState::ActivationPolicy::accessory) << "only the command bar is left";
}

TEST_F(WindowListTest, AMinimisedWindowDoesNotKeepKelmRegular)
{
    REQUIRE_DESKTOP();
    AppState state;
    state.setActivationPolicy(AppState::ActivationPolicy::regular);
    QWindow* settings = make(QStringLiteral("Kelm Settings"));
    QWindow* chat = make(QStringLiteral("Chat"));
    ASSERT_TRUE(showAndWait(settings));
    ASSERT_TRUE(showAndWait(chat));
    chat->showMinimized();
    // Settings is closed only after the chat window reports itself minimised. Otherwise the rule
    // could still see chat as an ordinary open window and keep the policy regular.
    ASSERT_TRUE(waitUntil([&] { return chat->visibility() == QWindow::Minimized; }));
    settings->close();
    state.restoreAccessoryModeIfPossible();
    settle();
    EXPECT_EQ(state.activationPolicy(), AppState::ActivationPolicy::accessory);
}

TEST_F(WindowListTest, FocusGoesToTheLaterPrimaryWindowAndNeverToAPanel)
{
    REQUIRE_DESKTOP();
    AppState state;
    QWindow* settings = make(QStringLiteral("Kelm Settings"));
    QWindow* chat = make(QStringLiteral("Chat"));
    QWindow* bar = make(QStringLiteral("Command bar"), Qt::Tool | Qt::FramelessWindowHint);
    // Shown in the opposite order to their creation. The window shown last and the later one in
    // the list are then different windows, and the test can tell which of the two the focus
    // follows.
    ASSERT_TRUE(showAndWait(chat));
    ASSERT_TRUE(showAndWait(settings));
    // The settings window was shown last and has the focus; chat comes later
    // in the window list.
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == settings; }));
    state.focusVisiblePrimaryWindow();
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == chat; }));

    // With the chat window minimised and only a panel shown, there is no
    // window to bring forward: nothing changes.
    chat->showMinimized();
    settings->close();
    ASSERT_TRUE(waitUntil([&] { return chat->visibility() == QWindow::Minimized; }));
    ASSERT_TRUE(showAndWait(bar));
    // Focus moves asynchronously after a close and a show. Without this pause a late move could
    // fall between the two readings and look like the work of focusVisiblePrimaryWindow().
    spin(std::chrono::milliseconds(100));
    // May be null when no window of the application has the focus; the comparison below holds for
    // that case too.
    QWindow* before = QGuiApplication::focusWindow();
    state.focusVisiblePrimaryWindow();
    settle();
    EXPECT_EQ(QGuiApplication::focusWindow(), before);
    // Focus alone would not show everything: the call must also leave the minimised window
    // minimised instead of restoring it.
    EXPECT_EQ(chat->visibility(), QWindow::Minimized);
}

} // namespace
