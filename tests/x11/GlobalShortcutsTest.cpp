/*
 * Exercises GlobalShortcuts against a live X server: xdotool sends real key events, and KeyHolder
 * plays another program that grabs keys. A typical test gives a name its keys, attaches a handler
 * through counter(), sends a press and compares the count. Keys are grabbed only when the name has
 * both keys and a handler, so both must be in place before the press. Presses arrive through the
 * event loop, so tests wait with waitUntil for a wanted call and then spin to let an unwanted
 * extra one show up. The settings file outlives the GlobalShortcuts object, so replacing the
 * object stands for a new run of Kelm.
 */
#include "DesktopTestSupport.h"
#include "KeyHolder.h"

#include "Core/Logging/AppLogger.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"
#include "platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

using namespace DesktopTest;

namespace {

// X gives Mod1 to Mod5 no fixed meaning. These tests take Alt to be on Mod1 and Num Lock on Mod2,
// the usual map; with another map the KeyHolder grabs would cover other combinations than the ones
// Kelm is asked for.
constexpr quint16 kAlt = XCB_MOD_MASK_1;
constexpr quint16 kNumLock = XCB_MOD_MASK_2;

// Gives each test a fresh settings file, a fresh GlobalShortcuts and its own counts. GoogleTest
// builds a new fixture per test, so neither stored keys nor counts carry over.
class GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        // Num Lock is an extra modifier bit in X key events, so each test starts from the same
        // state with it off.
        setNumLock(false);
        shortcuts = std::make_unique<GlobalShortcuts>(settingsFile());
    }
    void TearDown() override
    {
        // Goes first, while the counts still exist: the handlers hold references into that map. It
        // also ends Kelm's grabs before the key releases below are sent. GoogleTest runs TearDown
        // even after SetUp stopped early, when the pointer is still null; reset() accepts that.
        shortcuts.reset();
        if (haveDesktop()) {
            // Never leave a key down or a lock on for the next test.
            xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("alt"),
                     QStringLiteral("shift"), QStringLiteral("ctrl")});
            setNumLock(false);
        }
    }
    // Gives the same path throughout one test, so a second GlobalShortcuts reads what the first
    // one stored.
    QString settingsFile() const { return dir.filePath(QStringLiteral("kelm.conf")); }

    // Attaches a counting handler to the current GlobalShortcuts and returns its count. For a name
    // that has keys this is also the moment the grab is tried. The reference stays valid while
    // other names are added, because std::map does not move its elements. Calling it again for a
    // name keeps the count: after one press on the old object, a press on the new one gives 2.
    int& counter(const QString& name)
    {
        int& count = counts[name];
        shortcuts->onKeyUp(name, [&count] { ++count; });
        return count;
    }

    // Members are destroyed from the bottom up, so the directory goes last and outlives the object
    // that uses the settings file in it.
    QTemporaryDir dir;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::map<QString, int> counts;
};

// The keyboard state in which Alt+Space is pressed. autoRepeat is no lock: it only makes the test
// hold the keys longer.
enum class Lock { none, numLock, capsLock, autoRepeat };

class AltSpaceFires : public GlobalShortcutsTest, public ::testing::WithParamInterface<Lock> {};

// A passive grab in X matches the modifier state exactly. With Num Lock on, Alt+Space arrives as
// Mod1 plus Mod2, which a grab for Mod1 alone misses, so the lock states need grabs of their own.
TEST_P(AltSpaceFires, OnceOnReleaseNotOnPress)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    int& fired = counter(QStringLiteral("showCommandBar"));
    ASSERT_TRUE(shortcuts->isGrabbed(QStringLiteral("showCommandBar")));

    // The lock goes on after the grab was confirmed, so a shortcut grabbed with the locks off has
    // to work in this state too.
    if (GetParam() == Lock::numLock)
        setNumLock(true);
    if (GetParam() == Lock::capsLock) {
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
    }

    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt+space")}));
    // A held key starts repeating after a delay, so that case holds for 1000 ms instead of 200. By
    // default X reports repeats as release and press pairs; a shortcut that took each release at
    // face value would fire here, while the key is still down.
    spin(GetParam() == Lock::autoRepeat ? 1000ms : 200ms);
    EXPECT_EQ(fired, 0) << "fired on press";
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("space")}));
    // Waits for at least one call, not exactly one. A double call then gets past this line and is
    // caught by the exact check after the spin, which shows the real count.
    EXPECT_TRUE(waitUntil([&] { return fired >= 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("alt")}));
    spin(200ms);
    EXPECT_EQ(fired, 1);
    // X uses time 0 for "current time", so a nonzero value shows that the time of a real trigger
    // was kept.
    EXPECT_NE(shortcuts->lastTriggerTime(), 0u);

    // The fixture resets only Num Lock. Caps Lock toggles with each tap, so this second tap undoes
    // the first.
    if (GetParam() == Lock::capsLock)
        xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
}

// The returned strings end the test names, as in
// Locks/AltSpaceFires.OnceOnReleaseNotOnPress/numLock. GoogleTest allows only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(Locks, AltSpaceFires,
                         ::testing::Values(Lock::none, Lock::numLock, Lock::capsLock, Lock::autoRepeat),
                         [](const auto& info) {
                             switch (info.param) {
                             case Lock::none: return "plain";
                             case Lock::numLock: return "numLock";
                             case Lock::capsLock: return "capsLock";
                             case Lock::autoRepeat: return "autoRepeat";
                             }
                             // None of the four listed values gets here; the line gives the lambda
                             // a result on the path past the switch.
                             return "unknown";
                         });

TEST_F(GlobalShortcutsTest, AutoRepeatReallyRepeatsHeldKeysHere)
{
    // Guards the auto-repeat case above: it only means something when the
    // server repeats a held key.
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("a")}));
    spin(1200ms);
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("a")}));
    // One press without repeat types one "a". Asking for more than 3 characters means the server
    // added at least three repeats during the 1200 ms hold.
    EXPECT_TRUE(waitUntil([&] { return target.text().size() > 3; })) << target.text().toStdString();
}

// With Alt up first, the release of Space no longer carries the Alt bit. A shortcut that compared
// the release's modifiers with Alt+Space would miss it, so the release has to be tied to the press
// that came before.
TEST_F(GlobalShortcutsTest, FiresWhenTheModifierIsReleasedFirst)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    int& fired = counter(QStringLiteral("showCommandBar"));
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("alt")}));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("space")}));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }));
    // The count was right once; this leaves time for a second call, for instance one for each of
    // the two releases.
    spin(200ms);
    EXPECT_EQ(fired, 1);
}

// Kelm's own windows are where the shortcut is pressed most often (over the
// bar, the chat history, the settings): the press must reach the shortcut,
// once, and never the focused field.
TEST_F(GlobalShortcutsTest, FiresOnceWhileAWindowOfThisProcessHasTheFocus)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    int& fired = counter(QStringLiteral("showCommandBar"));
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Kelm Own Window"));
    field.show();
    field.activateWindow();
    // Typed keys go to whatever has the focus. Without this wait the letters below could land
    // elsewhere and the test would prove nothing about Kelm's own window.
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == field.windowHandle(); }))
        << "the window did not get the focus";
    // Shows that synthetic keys do reach the field. Only then does its unchanged text at the end
    // mean that the shortcut's key was kept from it.
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("ab")}));
    ASSERT_TRUE(waitUntil([&] { return field.text() == QStringLiteral("ab"); }));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    // The second press shows that the first left no state behind that blocks the next one, such as
    // a key still taken to be down.
    EXPECT_TRUE(waitUntil([&] { return fired == 2; }));
    spin(200ms);
    EXPECT_EQ(fired, 2);
    // One leaked Space would make the text "ab ", with a trailing blank.
    EXPECT_EQ(field.text(), QStringLiteral("ab")) << "the shortcut's space reached the field";
}

// Both combinations use Space and differ only by Shift, so matching on the key alone, or on "Alt
// is down", would run the wrong name.
TEST_F(GlobalShortcutsTest, EachCombinationFiresOnlyItsOwnName)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    shortcuts->declare(QStringLiteral("voicePaste"), KeySymbols::parse(QStringLiteral("Alt+Shift+Space")));
    int& bar = counter(QStringLiteral("showCommandBar"));
    int& voice = counter(QStringLiteral("voicePaste"));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+shift+space")}));
    EXPECT_TRUE(waitUntil([&] { return voice == 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(waitUntil([&] { return bar == 1; }));
    // Plain Space and Shift+Space belong to the focused application.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space"), QStringLiteral("shift+space")}));
    // There is no event to wait for when nothing should happen, so the test gives a wrong call 200
    // ms to arrive and then checks that both counts stayed at 1.
    spin(200ms);
    EXPECT_EQ(bar, 1);
    EXPECT_EQ(voice, 1);
}

// One grab by another program, made of Ctrl+Alt+K plus otherModifiers. With 0 it takes the plain
// combination; with kNumLock it takes only the form pressed while Num Lock is on, and the shortcut
// must count as held even then.
struct HeldCase {
    const char* name;
    quint16 otherModifiers; // what the other program grabbed, besides Ctrl+Alt
};

class HeldByAnotherProgram : public GlobalShortcutsTest, public ::testing::WithParamInterface<HeldCase> {};

// X refuses a grab of a key and modifier combination that another client has. Since one shortcut
// needs several such grabs, one can fail while the rest succeed; the shortcut must then be
// reported as held and the successful grabs given back.
TEST_P(HeldByAnotherProgram, IsReportedAndNothingOfItStaysGrabbed)
{
    QTemporaryDir logs;
    // The log store is shared by the whole process, so it is pointed at a directory of this test's
    // own, where only its lines need to be searched.
    AppLogStore::shared().setDirectoryForTesting(logs.path());
    const quint16 ctrlAlt = XCB_MOD_MASK_CONTROL | kAlt;
    {
        KeyHolder other;
        ASSERT_TRUE(other.grab(XK_k, ctrlAlt | GetParam().otherModifiers));

        QList<QStringList> reported;
        // Connected before the handler is attached, because the report comes during that call and
        // would otherwise be missed.
        QObject::connect(shortcuts.get(), &GlobalShortcuts::heldByAnotherProgram,
                         [&](const QString& name, const QString& label) { reported.append({name, label}); });
        shortcuts->declare(QStringLiteral("command-1"), KeySymbols::parse(QStringLiteral("Ctrl+Alt+K")));
        // The count is not used. Attaching the handler is what makes Kelm try the grab, since a
        // name without one grabs nothing.
        counter(QStringLiteral("command-1"));

        EXPECT_TRUE(shortcuts->isHeldByAnotherProgram(QStringLiteral("command-1")));
        EXPECT_FALSE(shortcuts->isGrabbed(QStringLiteral("command-1")));
        // Read without running the event loop: the report has to be made by the time the attempt
        // returns, and once for the shortcut, not once per lock variant.
        ASSERT_EQ(reported.count(), 1);
        EXPECT_EQ(reported.at(0), (QStringList{QStringLiteral("command-1"), QStringLiteral("Ctrl+Alt+K")}));
    }
    // The other program is gone. Had Kelm kept some of the variants, a third
    // program could not take them all now.
    KeyHolder third;
    // These grabs follow at once, with no spin in between, so that a retry by Kelm does not get
    // the freed keys first. Each one asks the X server itself, whatever isGrabbed() says.
    EXPECT_TRUE(third.grab(XK_k, ctrlAlt));
    EXPECT_TRUE(third.grab(XK_k, ctrlAlt | kNumLock));
    EXPECT_TRUE(third.grab(XK_k, ctrlAlt | XCB_MOD_MASK_LOCK));

    // Log lines may still be waiting to be written, so the store is flushed before its files are
    // read.
    AppLogStore::shared().flush();
    QString logText;
    for (const QString& file : QDir(logs.path()).entryList({QStringLiteral("*.log")})) {
        QFile f(logs.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        logText += QString::fromUtf8(f.readAll());
    }
    // Moves the shared store off the temporary directory before that is deleted at the end of the
    // test.
    AppLogStore::shared().setDirectoryForTesting({});
    EXPECT_TRUE(logText.contains(QStringLiteral("[WARN] [Hotkeys]")));
    EXPECT_TRUE(logText.contains(QStringLiteral("Shortcut is held by another program name=command-1 keys=Ctrl+Alt+K")))
        << logText.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Variants, HeldByAnotherProgram,
                         ::testing::Values(HeldCase{"plain", 0}, HeldCase{"numLockOnly", kNumLock},
                                           HeldCase{"capsLockOnly", XCB_MOD_MASK_LOCK}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys another program held and then let go are taken without a restart:
// by the slow retry while held, when something (Settings opening) asks for a
// retry, or when the user records the same keys again. The report is made
// once, however often the retry finds the keys still held, and its end is
// told once Kelm has them.
enum class Retry { timer, asked, reRecorded };

class HeldThenFreed : public GlobalShortcutsTest, public ::testing::WithParamInterface<Retry> {};

// Follows one shortcut from held to grabbed. The other program has the keys first, so the
// handler's attachment yields the single report; after the release one of three triggers must take
// the keys and announce it.
TEST_P(HeldThenFreed, IsTakenAndTheEndOfTheReportIsTold)
{
    const QString name = QStringLiteral("command-1");
    const quint16 ctrlAlt = XCB_MOD_MASK_CONTROL | kAlt;
    // An interval of 3600 s keeps the timer out of the other two cases, so there the explicit call
    // must be what takes the keys. With 50 ms the timer gets its chance within the waits below.
    shortcuts->setRetryInterval(GetParam() == Retry::timer ? 50ms : 3600s);
    QStringList held, freed;
    QObject::connect(shortcuts.get(), &GlobalShortcuts::heldByAnotherProgram,
                     [&](const QString& n, const QString& label) { held << n + QLatin1Char(' ') + label; });
    QObject::connect(shortcuts.get(), &GlobalShortcuts::grabbedAfterHeld,
                     [&](const QString& n, const QString& label) { freed << n + QLatin1Char(' ') + label; });

    // Kept by pointer so that the test can end this grab in the middle, while the GlobalShortcuts
    // object lives on.
    auto other = std::make_unique<KeyHolder>();
    ASSERT_TRUE(other->grab(XK_k, ctrlAlt));
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+K")));
    int& fired = counter(name);
    ASSERT_TRUE(shortcuts->isHeldByAnotherProgram(name));
    // Retries while the keys are still held report nothing new.
    shortcuts->retryHeld();
    // At 50 ms, about six timer retries fit into these 300 ms, on top of the one asked for. The
    // list must still hold the single first report.
    spin(300ms);
    EXPECT_EQ(held, QStringList{QStringLiteral("command-1 Ctrl+Alt+K")});
    EXPECT_TRUE(freed.isEmpty());
    EXPECT_FALSE(shortcuts->isGrabbed(name));

    other.reset(); // the other program lets go
    // Each case uses its own trigger only. The timer case does nothing here and relies on the
    // event loop run by the wait below.
    switch (GetParam()) {
    case Retry::timer:
        break;
    case Retry::asked:
        shortcuts->retryHeld();
        break;
    case Retry::reRecorded:
        // The keys equal the stored ones, yet the answer must be "changed": skipping the call as a
        // change to the same value would leave the freed keys untaken.
        EXPECT_EQ(shortcuts->setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+K"))),
                  GlobalShortcuts::Change::changed);
        break;
    }
    // Only the timer case needs the wait; it is shared so that the checks below hold for each
    // trigger.
    ASSERT_TRUE(waitUntil([&] { return shortcuts->isGrabbed(name); }));
    EXPECT_FALSE(shortcuts->isHeldByAnotherProgram(name));
    EXPECT_EQ(freed, QStringList{QStringLiteral("command-1 Ctrl+Alt+K")});
    EXPECT_EQ(held.size(), 1);

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")}));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }));
    // Kelm holds the keys now: a third program can't take them.
    KeyHolder third;
    EXPECT_FALSE(third.grab(XK_k, ctrlAlt));
}

INSTANTIATE_TEST_SUITE_P(Retries, HeldThenFreed, ::testing::Values(Retry::timer, Retry::asked, Retry::reRecorded),
                         [](const auto& info) {
                             switch (info.param) {
                             case Retry::timer: return "byTheSlowTimer";
                             case Retry::asked: return "whenAsked";
                             case Retry::reRecorded: return "whenRecordedAgain";
                             }
                             return "unknown";
                         });

// Re-recording a shortcut onto keys another program holds must not leave
// the user with no shortcut at all: the change is refused whole, the old keys
// stay stored and keep firing, and the refused keys are named.
class ChangeOntoHeldKeys : public GlobalShortcutsTest, public ::testing::WithParamInterface<HeldCase> {};

// Checks the refusal in four places: the returned result, the label, the keys that fire and the
// file a new object reads. Then the same change is tried again with the keys free.
TEST_P(ChangeOntoHeldKeys, IsRefusedAndTheOldKeysKeepWorking)
{
    const QString name = QStringLiteral("showCommandBar");
    const quint16 ctrlAlt = XCB_MOD_MASK_CONTROL | kAlt;
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    int& fired = counter(name);
    // Moves the name off its default first. If Alt+Space were still in force, a new run could not
    // show whether the old choice was kept or the default had come back.
    ASSERT_EQ(shortcuts->setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+J"))),
              GlobalShortcuts::Change::changed);
    {
        KeyHolder other;
        ASSERT_TRUE(other.grab(XK_k, ctrlAlt | GetParam().otherModifiers));

        QList<QStringList> reported;
        QObject::connect(shortcuts.get(), &GlobalShortcuts::heldByAnotherProgram,
                         [&](const QString& n, const QString& label) { reported.append({n, label}); });
        // Here, unlike at first registration, held keys are not stored to wait for a retry: there
        // are working keys to fall back on, so the call leaves those in place.
        EXPECT_EQ(shortcuts->setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+K"))),
                  GlobalShortcuts::Change::heldByAnotherProgram);
        ASSERT_EQ(reported.count(), 1);
        EXPECT_EQ(reported.at(0), (QStringList{name, QStringLiteral("Ctrl+Alt+K")}));
        EXPECT_EQ(shortcuts->label(name), QStringLiteral("Ctrl+Alt+J"));
        EXPECT_TRUE(shortcuts->isGrabbed(name));
        EXPECT_FALSE(shortcuts->isHeldByAnotherProgram(name)) << "the keys in force are Kelm's";

        // A real press shows that the old grab survived the refused attempt, not just its label.
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+j")}));
        EXPECT_TRUE(waitUntil([&] { return fired == 1; }));
    }
    // None of the refused keys' variants stayed with Kelm.
    {
        KeyHolder third;
        EXPECT_TRUE(third.grab(XK_k, ctrlAlt));
        EXPECT_TRUE(third.grab(XK_k, ctrlAlt | kNumLock));
    }
    // The old choice is what a new run reads.
    shortcuts = std::make_unique<GlobalShortcuts>(settingsFile());
    // The new object was built before the assignment destroyed the old one. That causes no clash
    // over the keys, since a name grabs nothing until a handler is attached further down.
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    EXPECT_EQ(shortcuts->label(name), QStringLiteral("Ctrl+Alt+J"));

    // Once the keys are free the change goes through and the old keys are
    // given back.
    counter(name); // the same count, on the new instance
    ASSERT_EQ(shortcuts->setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+K"))),
              GlobalShortcuts::Change::changed);
    {
        KeyHolder other;
        // Only a successful grab by another client shows that the server let go of Ctrl+Alt+J;
        // Kelm's own state could not prove it.
        EXPECT_TRUE(other.grab(XK_j, ctrlAlt)) << "the old keys are still grabbed";
    }
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")}));
    // The count carries over: 1 from Ctrl+Alt+J on the old object plus 1 from Ctrl+Alt+K on this
    // one.
    EXPECT_TRUE(waitUntil([&] { return fired == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Variants, ChangeOntoHeldKeys,
                         ::testing::Values(HeldCase{"plain", 0}, HeldCase{"numLockOnly", kNumLock}),
                         [](const auto& info) { return std::string(info.param.name); });

// Disabling gives the grab back but keeps keys and handler, so enable() alone restores the
// shortcut without another declare() or counter().
TEST_F(GlobalShortcutsTest, DisabledNameLetsGoOfItsKeysUntilEnabled)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    int& fired = counter(QStringLiteral("showCommandBar"));
    shortcuts->disable(QStringLiteral("showCommandBar"));
    EXPECT_FALSE(shortcuts->isEnabled(QStringLiteral("showCommandBar")));
    {
        // Scoped so that this probe lets go before the press below. Otherwise it would hold the
        // keys itself, and enable() could not take them back.
        KeyHolder other;
        EXPECT_TRUE(other.grab(XK_space, kAlt)) << "a disabled shortcut still holds its keys";
    }
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    spin(200ms);
    EXPECT_EQ(fired, 0);

    shortcuts->enable(QStringLiteral("showCommandBar"));
    ASSERT_TRUE(shortcuts->isGrabbed(QStringLiteral("showCommandBar")));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }));
}

// Covers both halves of the condition for a grab: first keys without a handler, then a handler
// without keys.
TEST_F(GlobalShortcutsTest, ANameWithoutHandlerOrKeysGrabsNothing)
{
    shortcuts->declare(QStringLiteral("showCommandBar"), KeySymbols::parse(QStringLiteral("Alt+Space")));
    EXPECT_FALSE(shortcuts->isGrabbed(QStringLiteral("showCommandBar")));
    // A command's name has no default: nothing to grab until keys are chosen.
    counter(QStringLiteral("command-ABC"));
    EXPECT_FALSE(shortcuts->isGrabbed(QStringLiteral("command-ABC")));
    EXPECT_TRUE(shortcuts->shortcut(QStringLiteral("command-ABC")).isEmpty());
    KeyHolder other;
    // Succeeds only if declare() really left Alt+Space alone on the server.
    EXPECT_TRUE(other.grab(XK_space, kAlt));
}

TEST_F(GlobalShortcutsTest, ChosenKeysAreStoredAndReplaceTheDefault)
{
    const QString name = QStringLiteral("showCommandBar");
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    // No handler is attached yet, so nothing is grabbed here; the choice must be stored all the
    // same.
    shortcuts->setShortcut(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+J")));

    // A new run reads the stored choice.
    shortcuts = std::make_unique<GlobalShortcuts>(settingsFile());
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    EXPECT_EQ(shortcuts->label(name), QStringLiteral("Ctrl+Alt+J"));
    int& fired = counter(name);
    {
        KeyHolder other;
        EXPECT_TRUE(other.grab(XK_space, kAlt)) << "the default is still grabbed";
    }
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+j")}));
    EXPECT_TRUE(waitUntil([&] { return fired == 1; }));

    // Explicitly no keys: nothing grabbed, and that too is kept.
    shortcuts->setShortcut(name, QKeySequence());
    // An empty sequence is a choice of its own, not a missing one: it ends the grab of Ctrl+Alt+J
    // at once.
    EXPECT_FALSE(shortcuts->isGrabbed(name));
    shortcuts = std::make_unique<GlobalShortcuts>(settingsFile());
    shortcuts->declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    // A missing entry would give the declared default, Alt+Space. The empty result shows that "no
    // keys" was stored and read back as such.
    EXPECT_TRUE(shortcuts->shortcut(name).isEmpty());

    // Reset brings the default back.
    shortcuts->reset(name);
    // The label changes as soon as reset() returns, before this object has a handler for the name;
    // the grab follows when counter() attaches one.
    EXPECT_EQ(shortcuts->label(name), QStringLiteral("Alt+Space"));
    counter(name);
    EXPECT_TRUE(shortcuts->isGrabbed(name));
}

// A combination belongs to one name: the registry refuses keys another name
// has, whoever asks, and says who has them.
struct ClashCase {
    const char* name;    // the name given keys
    const char* keys;    // what it is given
    const char* holder;  // who has them already; "" for nobody
};

// GoogleTest finds this through the argument's type and uses it to print the parameter in
// failures, instead of a dump of its bytes.
void PrintTo(const ClashCase& c, std::ostream* os)
{
    *os << c.name << " given " << c.keys;
}

class OneNamePerCombination : public GlobalShortcutsTest, public ::testing::WithParamInterface<ClashCase> {};

// Sets up five names, four live and one disabled, then gives one name new keys. holderOf() must
// foretell what setShortcut() does: a holder means refusal with the old keys kept, no holder means
// the keys are stored.
TEST_P(OneNamePerCombination, KeysAnotherNameHasAreRefusedAndTheHolderNamed)
{
    const QString bar = QStringLiteral("showCommandBar");
    const QString voice = QStringLiteral("voicePaste");
    const QString command = QStringLiteral("command-A");
    const QString digit = QStringLiteral("command-Digit");
    const QString deleted = QStringLiteral("command-Deleted");
    shortcuts->declare(bar, KeySymbols::parse(QStringLiteral("Alt+Space")));
    shortcuts->declare(voice, KeySymbols::parse(QStringLiteral("Alt+Shift+Space")));
    // Commands have no default, so they are declared without keys and get theirs below. command-B
    // is left undeclared: the cases that use it give keys to a name not met before.
    shortcuts->declare(command);
    shortcuts->declare(digit);
    shortcuts->declare(deleted);
    for (const QString& name : {bar, voice, command, digit, deleted})
        counter(name);
    ASSERT_EQ(shortcuts->setShortcut(command, KeySymbols::parse(QStringLiteral("Ctrl+Alt+J"))),
              GlobalShortcuts::Change::changed);
    ASSERT_EQ(shortcuts->setShortcut(digit, KeySymbols::parse(QStringLiteral("Ctrl+Alt+Shift+1"))),
              GlobalShortcuts::Change::changed);
    ASSERT_EQ(shortcuts->setShortcut(deleted, KeySymbols::parse(QStringLiteral("Ctrl+Alt+D"))),
              GlobalShortcuts::Change::changed);
    shortcuts->disable(deleted); // as deleting its command does

    const ClashCase c = GetParam();
    const QString name = QString::fromLatin1(c.name);
    const QKeySequence keys = KeySymbols::parse(QString::fromUtf8(c.keys));
    // Catches a case whose text does not parse. An empty sequence means "no keys", so it would
    // test something else entirely.
    ASSERT_FALSE(keys.isEmpty()) << c.keys;
    const QKeySequence before = shortcuts->shortcut(name);
    // The name asking is passed along so that its own keys do not count as a clash: command-A
    // asking for Ctrl+Alt+J, which it has, gets no holder back.
    EXPECT_EQ(shortcuts->holderOf(keys, name), QString::fromLatin1(c.holder));
    const GlobalShortcuts::Change change = shortcuts->setShortcut(name, keys);
    // Tests the first character, so the branch is taken when the case names a holder.
    if (*c.holder) {
        EXPECT_EQ(change, GlobalShortcuts::Change::heldByKelm);
        EXPECT_EQ(shortcuts->shortcut(name), before) << "the refused keys were stored";
    } else {
        EXPECT_EQ(change, GlobalShortcuts::Change::changed);
        EXPECT_TRUE(KeySymbols::sameShortcut(shortcuts->shortcut(name), keys));
    }
    // Whatever was asked, every name keeps its own keys grabbed.
    for (const QString& live : {bar, voice, command, digit})
        EXPECT_TRUE(shortcuts->isGrabbed(live)) << live.toStdString();
}

// Take command-B with Alt+Ctrl+J: it is the same combination as command-A's Ctrl+Alt+J, so the
// holder is command-A, the change is refused and command-B still has no keys. Tests are named by
// index, since the key texts contain characters GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneNamePerCombination,
    ::testing::Values(ClashCase{"command-B", "Alt+Space", "showCommandBar"},
                      ClashCase{"command-B", "Alt+Shift+Space", "voicePaste"},
                      ClashCase{"command-B", "Ctrl+Alt+J", "command-A"},
                      ClashCase{"command-B", "Alt+Ctrl+J", "command-A"},
                      ClashCase{"showCommandBar", "Ctrl+Alt+J", "command-A"},
                      ClashCase{"showCommandBar", "Alt+Shift+Space", "voicePaste"},
                      ClashCase{"voicePaste", "Alt+Space", "showCommandBar"},
                      ClashCase{"command-A", "Alt+Space", "showCommandBar"},
                      // One key of this keyboard with the same modifiers: the
                      // same press, however the key is named.
                      ClashCase{"command-B", "Ctrl+Alt+Shift+!", "command-Digit"},
                      // Free keys, a name's own keys, a deleted command's keys.
                      ClashCase{"command-B", "Ctrl+Alt+Shift+J", ""},
                      ClashCase{"command-A", "Ctrl+Alt+J", ""},
                      ClashCase{"showCommandBar", "Alt+Space", ""},
                      ClashCase{"command-B", "Ctrl+Alt+D", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Keys stored for two names before such clashes were refused (an older
// settings file): one press runs only the name declared first, and the
// other says what has its keys; they share the grab, so letting go of one
// leaves the other working.
TEST_F(GlobalShortcutsTest, KeysStoredForTwoNamesFireOnlyTheFirstDeclared)
{
    // Dropped before the file is written, so that the entries are read by a new object and not met
    // by one already running.
    shortcuts.reset();
    {
        // The block matters: QSettings writes its pending values when destroyed, so the file is
        // complete before the next object reads it.
        QSettings file(settingsFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("GlobalShortcuts/command-A"), QStringLiteral("Ctrl+Alt+L"));
        file.setValue(QStringLiteral("GlobalShortcuts/command-B"), QStringLiteral("Ctrl+Alt+L"));
    }
    shortcuts = std::make_unique<GlobalShortcuts>(settingsFile());
    // B is declared before A, against the alphabet and the order in the file, and the handlers
    // below are attached A first. Only the order of declaration can therefore make B the winner.
    shortcuts->declare(QStringLiteral("command-B"));
    shortcuts->declare(QStringLiteral("command-A"));
    int& a = counter(QStringLiteral("command-A"));
    int& b = counter(QStringLiteral("command-B"));
    EXPECT_EQ(shortcuts->shadowedBy(QStringLiteral("command-A")), QStringLiteral("command-B"));
    EXPECT_EQ(shortcuts->shadowedBy(QStringLiteral("command-B")), QString());

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+l")}));
    EXPECT_TRUE(waitUntil([&] { return b == 1; }));
    spin(200ms);
    EXPECT_EQ(a, 0) << "one press ran both";

    // Shadowing is not fixed at declaration: with B disabled, A has the keys to itself and must
    // fire on the next press, without being declared or attached again.
    shortcuts->disable(QStringLiteral("command-B"));
    EXPECT_EQ(shortcuts->shadowedBy(QStringLiteral("command-A")), QString());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+l")}));
    EXPECT_TRUE(waitUntil([&] { return a == 1; }));
    // B keeps its 1 from the first press, so the second press ran A alone.
    EXPECT_EQ(b, 1);
}

} // namespace
