// The voice-paste flow on the test desktop: a speech manager over a
// microphone and engine the test feeds, a real SQLite store, real X11
// applications to paste into (the Qt test application, a Tk entry, xterm),
// the real clipboard and the real Escape grab. The overlay is a recorder of
// what the controller asked it to show.
#include "DesktopTestSupport.h"
#include "FakeSpeech.h"

#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/x11/GlobalShortcuts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

using namespace DesktopTest;
using State = VoicePasteController::State;

namespace {

// What the controller showed, in order.
struct OverlayRecord {
    // One entry per call, in order: "show", "hide", the message text, or "state N" when an update
    // carries no message.
    QStringList calls;
    bool visible = false;
    // Holds what the last updateContent passed. Hiding does not clear it, so a test can still read
    // the message after the overlay has gone.
    std::optional<QString> message;
    State state = State::idle;
    // Counts runs of the overlay factory, not shows, so a reused overlay leaves it at 1.
    int made = 0;
    // Reads the level from the controller. It is empty until the factory has run, and calling an
    // empty std::function throws.
    std::function<float()> level;
};

// Writes through a reference into the fixture's record. The controller owns the overlay, so what
// was shown has to live outside it to be readable later.
class RecordingOverlay : public VoicePasteOverlay {
public:
    explicit RecordingOverlay(OverlayRecord& record)
        : m_record(record)
    {
    }
    void show() override
    {
        m_record.visible = true;
        m_record.calls << QStringLiteral("show");
    }
    void hide() override
    {
        m_record.visible = false;
        m_record.calls << QStringLiteral("hide");
    }
    void updateContent(State state, const std::optional<QString>& message) override
    {
        m_record.state = state;
        m_record.message = message;
        // A message takes the place of the state in the list, so an update with both is found by
        // its text only; the state itself is kept in the record.
        m_record.calls << (message ? *message : QStringLiteral("state %1").arg(int(state)));
    }

private:
    OverlayRecord& m_record;
};

// The trace runs on every write to the variable and reopens the file with "w", so the file holds
// the whole current value, never a sum of edits. The braces around %1 keep Tcl from splitting or
// substituting the path, and `args` swallows the three arguments that a trace appends.
QString tkScript(const QString& out)
{
    // An entry whose every change is written to `out`.
    return QStringLiteral("wm title . {Kelm Tk Target}\n"
                          "entry .e -width 50 -textvariable value\n"
                          "pack .e\n"
                          "focus .e\n"
                          "proc save {args} { set f [open {%1} w]; puts -nonewline $f $::value; close $f }\n"
                          "trace add variable value write save\n")
        .arg(out);
}

// Builds the controller over the fakes and the real store, shortcuts and desktop. A test opens its
// target application first, because the first press records whichever window is in front, then
// goes through startRecording and stopRecording and waits for the state to return to idle.
class VoicePasteControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();

        // The manager takes ownership of the engines. The raw pointer is kept before the move so
        // tests can script them, and is good for as long as appState lives.
        auto fake = std::make_unique<FakeEngines>();
        engines = fake.get();
        // Marks the default model as present, without which a press does not start a recording;
        // the test without a model clears this set again.
        engines->present.insert(SpeechModelSelection{}.key());
        AppState::Services services;
        services.sttManager = new SpeechToTextManager(
            SpeechToTextManager::Dependencies{std::move(fake), mic.factory(), std::make_unique<FakeClock>()});
        services.owned = {services.sttManager};
        appState = std::make_unique<AppState>(std::move(services));
        // AppState gets a plain pointer here, so the store must outlive it; the member order below
        // sees to that.
        appState->setModelContainer(store.get());

        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
        VoicePasteController::Parts parts;
        // The first state arrives through this factory and not through updateContent, so it is
        // copied into the record here and never appears in the list of calls.
        parts.overlay = [this](State state, std::function<float()> level) {
            ++overlay.made;
            overlay.state = state;
            overlay.level = std::move(level);
            return std::make_unique<RecordingOverlay>(overlay);
        };
        parts.shortcuts = shortcuts.get();
        voice = std::make_unique<VoicePasteController>(appState.get(), parts);
    }
    void TearDown() override
    {
        // The controller holds a plain pointer to the shortcuts, so it goes first. GoogleTest runs
        // TearDown after a failed or skipped SetUp too, when these pointers may still be null;
        // resetting them then does nothing.
        voice.reset();
        shortcuts.reset();
        // Releases keys that a test may have left down, since a held modifier would change the
        // keystrokes of the tests that follow.
        if (haveDesktop())
            xdotool({QStringLiteral("keyup"), QStringLiteral("Escape"), QStringLiteral("alt"), QStringLiteral("shift"),
                     QStringLiteral("ctrl")});
    }

    SpeechToTextManager& stt() { return *appState->sttManager(); }

    // First press: recording for the window in front.
    void startRecording()
    {
        // The target window must already be in front. A failed assertion here returns from this
        // helper only, not from the test that called it.
        voice->toggle();
        ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }));
        mic.deliver(std::vector<float>(24000, 0.2f), 16000); // 1.5 s heard
    }

    // Second press, with the engine recognising `words` (nothing: it waits).
    void stopRecording(const std::optional<QString>& words)
    {
        // The outcome is queued before the press, so it is there when the engine is asked. With no
        // words the script stays empty and the engine waits until a test calls answer().
        if (words)
            engines->last()->script.push_back(SpeechEngineOutcome{*words, {}, false});
        voice->toggle();
    }

    QList<Transcript> transcripts()
    {
        StoreError error;
        return store->fetchTranscripts(&error);
    }

    // Members are destroyed in reverse order: the controller before what it points to, AppState
    // before the store, and the directory last, once the database in it is no longer in use.
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    FakeMicrophone mic;
    FakeEngines* engines = nullptr;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    OverlayRecord overlay;
    std::unique_ptr<VoicePasteController> voice;
};

// --- Press, speak, press ------------------------------------------------------

TEST_F(VoicePasteControllerTest, TheTranscriptIsStoredAndPastedIntoTheQtApplicationAndTheClipboardComesBack)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    // Another application's text goes on the clipboard before recording, so the check at the end
    // can tell a restored clipboard from one that still holds the transcript.
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's own words"));

    startRecording();
    // The target is fixed at the first press, so the pid must already be known while recording.
    EXPECT_EQ(voice->sourceAppPID(), std::optional<qint32>(qint32(target.pid())));
    EXPECT_EQ(overlay.made, 1);
    EXPECT_TRUE(overlay.visible);
    EXPECT_EQ(overlay.state, State::recording);
    EXPECT_TRUE(shortcuts->isGrabbed(VoicePasteController::cancelShortcutName)) << "Escape is Kelm's while recording";
    // Another 1600 samples, 0.1 s at 16000 a second, and louder than the first block so that the
    // level has something to rise to.
    mic.deliver(std::vector<float>(1600, 0.5f), 16000);
    ASSERT_TRUE(waitUntil([&] { return overlay.level() > 0.3f; })) << "the overlay reads the live level";

    stopRecording(QStringLiteral("Dictated into the field"));
    // The press only ends the recording; recognition and paste follow while the event loop runs,
    // so the controller cannot be idle yet.
    EXPECT_NE(voice->state(), State::idle);
    EXPECT_TRUE(target.waitForText(QStringLiteral("Dictated into the field"), 10000ms)) << target.text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 10000ms));

    EXPECT_FALSE(overlay.visible);
    // The whole list is compared, so an extra message, a second show or a repeated update would
    // fail. The recording state is missing because it came through the factory.
    EXPECT_EQ(overlay.calls, (QStringList{QStringLiteral("show"), QStringLiteral("state 2"), QStringLiteral("hide")}));
    const QList<Transcript> stored = transcripts();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].text, QStringLiteral("Dictated into the field"));
    EXPECT_EQ(stored[0].source, QStringLiteral("voice_paste"));
    // 24000 samples from startRecording and 1600 from this test make 25600, and 25600 / 16000 =
    // 1.6 s.
    EXPECT_NEAR(stored[0].duration, 1.6, 0.01) << "the recording's length";
    // Checked only after the state is idle, because until then the clipboard may still hold the
    // transcript for the paste.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the user's own words"));
    EXPECT_FALSE(voice->target());
    EXPECT_FALSE(shortcuts->isGrabbed(VoicePasteController::cancelShortcutName)) << "Escape goes back to the applications";
}

TEST_F(VoicePasteControllerTest, ATkEntryComesBackToTheFrontAndGetsTheText)
{
    QTemporaryDir tkDir;
    const QString out = tkDir.filePath(QStringLiteral("entry"));
    // The entry has to be ready and in front before the first press, or another window would be
    // recorded as the target.
    auto tk = ForeignApp::tk(tkScript(out));
    ASSERT_TRUE(tk->isReady());

    startRecording();
    ASSERT_EQ(voice->sourceAppPID(), std::optional<qint32>(qint32(tk->pid())));
    // The user looks at another window while speaking.
    PasteTarget other;
    // Waiting until this window is ready makes sure that the focus really left the Tk entry, so
    // the paste has to bring the entry back.
    ASSERT_TRUE(other.isReady());

    stopRecording(QStringLiteral("spoken into tk"));
    // The file holds the entry's whole value, so equality also rules out a text pasted twice or in
    // part.
    EXPECT_TRUE(waitUntil([&] { return readFile(out) == QStringLiteral("spoken into tk"); }, 10000ms)) << readFile(out).toStdString();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 10000ms));
    EXPECT_TRUE(tk->waitUntilFrontmost());
    EXPECT_EQ(other.text(), QString()) << "nothing went to the window that was in front at the second press";
}

// --- The text stays on the clipboard ------------------------------------------

TEST_F(VoicePasteControllerTest, WhenTheRecordedWindowIsGoneTheTextStaysOnTheClipboardAndNothingIsTyped)
{
    // Held by pointer so that the test can end the application in the middle of the recording.
    auto target = std::make_unique<PasteTarget>();
    ASSERT_TRUE(target->isReady());
    startRecording();
    target.reset(); // the application quits while the user speaks
    PasteTarget other;
    // This window is now in front, where a paste sent without checking the target would land; its
    // text is read at the end.
    ASSERT_TRUE(other.isReady());

    stopRecording(QStringLiteral("kept for later"));
    // The message is the sign that the controller gave up on pasting. It is waited for and not the
    // idle state, because the next checks need the moment while it still shows.
    ASSERT_TRUE(waitUntil([&] { return overlay.message == VoicePasteController::copiedMessage(); }, 10000ms));
    EXPECT_EQ(overlay.message, QStringLiteral("Copied — press Ctrl+V"));
    EXPECT_EQ(voice->state(), State::pasting) << "presses are ignored while the message shows";
    voice->toggle();
    EXPECT_EQ(voice->state(), State::pasting);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("kept for later"));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5000ms));
    EXPECT_FALSE(overlay.visible);
    // Nothing signals that a keystroke is not coming, so a late one gets 300 ms to arrive before
    // the field is read.
    spin(300ms);
    EXPECT_EQ(other.text(), QString());
    // Read a second time after idle: a restore that ran when the message closed would pass the
    // first check and fail here.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("kept for later")) << "not taken back";
    ASSERT_EQ(transcripts().size(), 1) << "stored all the same";
}

TEST_F(VoicePasteControllerTest, ATerminalGetsTheTranscriptThroughItsOwnPasteKeys)
{
    // Hides the fixture's directory of the same name, so the line file lies apart from the
    // database.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("line"));
    // The program in the terminal writes its line to the file only after Return, so the file shows
    // what was really typed at the prompt.
    auto terminal = ForeignApp::xtermReadingLine(out);
    ASSERT_TRUE(terminal->isReady());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "older clipboard"));
    startRecording();
    EXPECT_EQ(voice->sourceAppPID(), std::optional<qint32>(qint32(terminal->pid())));

    stopRecording(QStringLiteral("ls -la"));
    // Idle is reached both after a paste and after the copied message, so the next line has to
    // tell the two apart.
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 15000ms));
    EXPECT_NE(overlay.message, VoicePasteController::copiedMessage()) << "the terminal took the text";
    // The program in the terminal has the words on its line; Return ends it.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    // The test pressed Return itself; the paste must bring the words alone and not run them.
    EXPECT_TRUE(waitUntil([&] { return readFile(out) == QStringLiteral("ls -la"); })) << readFile(out).toStdString();
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("older clipboard"));
}

TEST_F(VoicePasteControllerTest, AFieldThatTakesNothingKeepsTheTextOnTheClipboardThoughAClipboardManagerReadIt)
{
    // Reads whatever lands on the clipboard, so a controller that took any read of its text as a
    // finished paste would be fooled by it.
    ClipboardManager manager;
    ASSERT_TRUE(manager.isRunning());
    PasteTarget target(PasteTarget::Options{.readOnly = true});
    ASSERT_TRUE(target.isReady());
    startRecording();

    stopRecording(QStringLiteral("nobody takes this"));
    ASSERT_TRUE(waitUntil([&] { return overlay.message == VoicePasteController::copiedMessage(); }, 15000ms))
        << "a read by the clipboard manager is no paste";
    // Proves that the manager did fetch the transcript; otherwise the test could pass without the
    // case ever arising.
    EXPECT_TRUE(manager.waitUntilRead(QStringLiteral("nobody takes this")));
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("nobody takes this"));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5000ms));
    EXPECT_EQ(target.text(), QString());
}

// A read-only GTK view asks for the clipboard on Ctrl+V and inserts nothing:
// the fetch is no paste when the view's text did not change.
TEST_F(VoicePasteControllerTest, AReadOnlyGtkViewThatFetchesTheTextKeepsItOnTheClipboard)
{
    ClipboardManager manager;
    ASSERT_TRUE(manager.isRunning());
    auto view = ForeignApp::readOnlyGtkView(QStringLiteral("A log to read, not to edit.\n"));
    ASSERT_TRUE(view->isReady());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's clipboard"));
    // Kelm's log says whether the view's focused text answered during the paste.
    QTemporaryDir logs;
    // Sends the log to a directory of this test's own, so the search below cannot match lines from
    // an earlier test.
    AppLogStore::shared().setDirectoryForTesting(logs.path());
    // Undoes the redirect on every way out, including a failing ASSERT and the early return. It is
    // declared after the directory and so runs before the directory is deleted.
    struct LogsBack {
        ~LogsBack() { AppLogStore::shared().setDirectoryForTesting(QString()); }
    } logsBack;
    startRecording();
    EXPECT_EQ(voice->sourceAppPID(), std::optional<qint32>(qint32(view->pid())));

    stopRecording(QStringLiteral("dictated at a view"));
    // Flushes first, as lines may still be waiting to be written, then joins all the files because
    // the log's file names are not known here.
    const auto logged = [&] {
        AppLogStore::shared().flush();
        QString text;
        for (const QString& name : QDir(logs.path()).entryList(QDir::Files))
            text += readFile(logs.filePath(name));
        return text;
    };
    // The result is left unchecked on purpose: either ending may be right, and the log decides
    // below which of them to demand.
    waitUntil([&] {
        return overlay.message == VoicePasteController::copiedMessage() || voice->state() == State::idle;
    }, 15000ms);
    if (logged().contains(QStringLiteral("The focused text did not answer"))) {
        // "Nothing changed" is said only from reads that answered: where
        // GTK's replies did not reach Kelm in time, the fetch is the verdict,
        // and the user's clipboard is back.
        ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5000ms));
        EXPECT_NE(overlay.message, VoicePasteController::copiedMessage());
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the user's clipboard"));
        return;
    }
    // If the first wait ended because the state was idle with no message, this one runs out and
    // fails, which is the case of a fetch mistaken for a paste.
    ASSERT_TRUE(waitUntil([&] { return overlay.message == VoicePasteController::copiedMessage(); }, 15000ms))
        << "reported as pasted";
    // Read once while the message shows and once after idle, since a restore could come at either
    // point.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("dictated at a view"));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5000ms));
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("dictated at a view")) << "not taken back";
}

// --- Nothing usable -------------------------------------------------------------

struct NothingHeard {
    // Becomes part of the test's name once the spaces are taken out.
    const char* name;
    // False means that not one sample reaches the recording, as opposed to a recording that is
    // merely quiet.
    bool withSamples;
    // What the engine answers. Without a value it would never answer, so in that case the message
    // has to come without waiting for it.
    std::optional<QString> engineText;
};

class VoicePasteNothingHeard : public VoicePasteControllerTest, public ::testing::WithParamInterface<NothingHeard> {};

TEST_P(VoicePasteNothingHeard, SaysNoSpeechDetectedIgnoresPressesAndPastesNothing)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    // Pressed directly because startRecording would also deliver 1.5 s of samples, and one case
    // needs none.
    voice->toggle();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }));
    if (GetParam().withSamples)
        mic.deliver(std::vector<float>(16000, 0.01f), 16000);
    stopRecording(GetParam().engineText);

    // Waits for any message and compares the text afterwards, so a wrong one fails with its
    // wording shown instead of as a timeout.
    ASSERT_TRUE(waitUntil([&] { return overlay.message.has_value(); }, 5000ms));
    EXPECT_EQ(*overlay.message, QStringLiteral("No speech detected"));
    EXPECT_TRUE(overlay.visible);
    // The state stays at transcribing while the message shows, and that is what makes the
    // controller ignore the third press.
    EXPECT_EQ(voice->state(), State::transcribing);
    voice->toggle(); // a third press during the message
    spin(200ms);
    EXPECT_EQ(voice->state(), State::transcribing);
    // A third press that got through would have switched the microphone on again.
    EXPECT_FALSE(stt().isRecording());

    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 3000ms));
    EXPECT_FALSE(overlay.visible);
    EXPECT_TRUE(transcripts().isEmpty());
    EXPECT_EQ(target.text(), QString());
    EXPECT_FALSE(voice->target());

    // The next recording starts with the message gone.
    startRecording();
    // The same overlay is used again and hiding it kept the old message, so only a fresh update
    // can have cleared this.
    EXPECT_EQ(overlay.message, std::nullopt);
    EXPECT_EQ(overlay.made, 1) << "one overlay, kept";
}

// The three ways to end up with no words: no audio, an answer of white space only, and an empty
// answer.
INSTANTIATE_TEST_SUITE_P(Cases, VoicePasteNothingHeard,
                         ::testing::Values(NothingHeard{"NoSamples", false, std::nullopt},
                                           NothingHeard{"OnlyWhiteSpace", true, QStringLiteral(" \n\t \n")},
                                           NothingHeard{"EngineFound nothing", true, QStringLiteral("")}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "EngineFound nothing" becomes "EngineFoundnothing".
                             QString name = QString::fromLatin1(info.param.name);
                             return name.remove(QLatin1Char(' ')).toStdString();
                         });

// --- Escape ---------------------------------------------------------------------

enum class CancelWhile { recording, transcribing };

// Runs the same checks for Escape at both stages, because each has different work to stop: the
// microphone, or an engine that still owes an answer.
class VoicePasteEscape : public VoicePasteControllerTest, public ::testing::WithParamInterface<CancelWhile> {};

TEST_P(VoicePasteEscape, CancelsStoresNothingAndPastesNothing)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    startRecording();
    if (GetParam() == CancelWhile::transcribing) {
        stopRecording(std::nullopt); // the engine takes its time
        // Escape must find the engine at work. Pressed any earlier, it might cancel before
        // recognition began and test the wrong stage.
        ASSERT_TRUE(waitUntil([&] { return engines->last()->isWaiting(); }));
    }
    // A real key event, so it reaches the controller only through the Escape grab and not by a
    // direct call.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }));
    EXPECT_FALSE(overlay.visible);
    EXPECT_FALSE(stt().isRecording()) << "the microphone is off";
    EXPECT_FALSE(shortcuts->isGrabbed(VoicePasteController::cancelShortcutName));

    // The engine answers after the cancel, and its words must be dropped rather than stored or
    // pasted.
    if (GetParam() == CancelWhile::transcribing)
        engines->last()->answer(SpeechEngineOutcome{QStringLiteral("too late"), {}, false});
    // Time for a late result to do its harm; without the wait the checks below would pass before
    // anything could go wrong.
    spin(800ms);
    EXPECT_EQ(target.text(), QString());
    EXPECT_TRUE(transcripts().isEmpty());
    EXPECT_EQ(voice->state(), State::idle);

    // Escape is the application's again.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    spin(100ms);
    EXPECT_EQ(voice->state(), State::idle);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoicePasteEscape, ::testing::Values(CancelWhile::recording, CancelWhile::transcribing),
                         [](const auto& info) {
                             return info.param == CancelWhile::recording ? std::string("WhileRecording")
                                                                         : std::string("WhileTranscribing");
                         });

TEST_F(VoicePasteControllerTest, EscapeAnswersAWaitingCommandWithNothingOnce)
{
    // A list and not a single value, so that a second answer is counted instead of overwriting the
    // first.
    QList<std::optional<QString>> answers;
    voice->recordForCommand([&](std::optional<QString> text) { answers << text; });
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }));
    mic.deliver(std::vector<float>(8000, 0.2f), 16000);
    stopRecording(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return engines->last()->isWaiting(); }));
    // Called directly, without the key. The answer is checked on the next line with no wait, so
    // cancel() has to give it before returning.
    voice->cancel();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0], std::nullopt);
    // The engine's late words must neither answer the command again nor be stored.
    engines->last()->answer(SpeechEngineOutcome{QStringLiteral("late words"), {}, false});
    spin(300ms);
    EXPECT_EQ(answers.size(), 1);
    EXPECT_TRUE(transcripts().isEmpty());
}

// --- Commands -------------------------------------------------------------------

TEST_F(VoicePasteControllerTest, TheShortcutEndsACommandRecordingAndHandsItTheTextWithoutPasting)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    QList<std::optional<QString>> answers;
    voice->recordForCommand([&](std::optional<QString> text) { answers << text; });
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }));
    EXPECT_TRUE(voice->isRecordingForCommand());
    EXPECT_TRUE(overlay.visible);
    mic.deliver(std::vector<float>(8000, 0.2f), 16000);

    // The same press that ends a voice paste ends this recording; what differs is where the text
    // goes.
    stopRecording(QStringLiteral("summarise this"));
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }, 5000ms));
    EXPECT_EQ(answers[0], QStringLiteral("summarise this"));
    // Not waited for: once the command has its answer, the controller must already be idle with
    // the overlay hidden.
    EXPECT_EQ(voice->state(), State::idle);
    EXPECT_FALSE(overlay.visible);
    const QList<Transcript> stored = transcripts();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].source, QStringLiteral("command"));
    // Leaves time for a paste that should not happen to reach the field.
    spin(600ms);
    EXPECT_EQ(target.text(), QString());
}

TEST_F(VoicePasteControllerTest, ACommandAskingWhileAVoicePasteRecordsGetsNothingAtOnce)
{
    startRecording();
    // The outer optional tells whether the callback ran, the inner one what it was given, so
    // "answered with nothing" differs from "not answered".
    std::optional<std::optional<QString>> answer;
    voice->recordForCommand([&](std::optional<QString> text) { answer = text; });
    ASSERT_TRUE(answer.has_value()) << "answered before the call returned";
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_FALSE(voice->isRecordingForCommand());
    // The refused command must leave the running voice paste alone.
    EXPECT_EQ(voice->state(), State::recording);
}

// --- Failures -------------------------------------------------------------------

TEST_F(VoicePasteControllerTest, AFailedSaveIsLoggedAndTheTextIsPastedAllTheSame)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.filePath(QStringLiteral("KelmData.sqlite")).toUtf8().constData(), &db), SQLITE_OK);
    // The trigger is stored in the database file, so it also binds the store's own connection. It
    // rejects inserts only, so the transcripts can still be read at the end.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON Transcript BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Set up before recording so that the line logged during the save is caught.
    LogCatcher log("io.kelm.Kelm.VoicePaste");
    PasteTarget target;
    ASSERT_TRUE(target.isReady());

    startRecording();
    stopRecording(QStringLiteral("still pasted"));
    // The paste must not depend on the save, which has failed by the end of the run.
    EXPECT_TRUE(target.waitForText(QStringLiteral("still pasted"), 10000ms));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5000ms));
    EXPECT_TRUE(log.contains(QStringLiteral("Transcript could not be saved"))) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(transcripts().isEmpty());
}

TEST_F(VoicePasteControllerTest, WithoutAModelNothingShowsAndNoTargetIsKept)
{
    engines->present.clear();
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    voice->toggle();
    // Nothing is expected to happen, so there is no condition to wait for; the loop simply gets
    // time to show that nothing does.
    spin(300ms);
    EXPECT_EQ(voice->state(), State::idle);
    EXPECT_FALSE(voice->target());
    // The factory never ran, so the controller makes its overlay only when a recording needs it.
    EXPECT_EQ(overlay.made, 0);
    EXPECT_FALSE(shortcuts->isGrabbed(VoicePasteController::cancelShortcutName));
}

} // namespace
