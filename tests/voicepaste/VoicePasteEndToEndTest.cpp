// Voice paste from end to end on the test desktop: the real Alt+Shift+Space
// shortcut, the virtual microphone (espeak-ng's voice written into the
// PulseAudio pipe source), the speech manager with the test engine
// (pocketsphinx in a helper process, its model downloaded from a loopback
// server), the real pill, a real SQLite store read by the transcripts
// window's view model, and the Qt test application's field.
#include "DesktopTestSupport.h"
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"
#include "VirtualMicrophone.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Persistence/ModelStore.h"
#include "FakeLlmServer.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/SpeechToText/SpeechEngines.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/Transcripts/TranscriptsViewModel.h"
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "Features/VoicePaste/VoicePasteViewModel.h"
#include "platform/x11/GlobalShortcuts.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace DesktopTest;
using State = VoicePasteController::State;

namespace {

// Joins the real parts in a chain: the hotkey toggles the controller, the manager records and asks
// the helper process, and the result goes to the store and the field. The pill's view model is
// watched on the way, so tests can check what the user saw.
class VoicePasteEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        // Without the pipe there is nowhere to play the voice, so the test is skipped and not
        // failed.
        if (defaultMic().fifo.isEmpty())
            GTEST_SKIP() << "needs the test session's virtual microphone (scripts/test-session.sh)";
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();

        // The test engine's "model", downloaded like any other.
        ASSERT_TRUE(server.listen());
        SpeechModelCatalogue catalogue = SpeechModelCatalogue::builtIn();
        // Only the address changes, so names and files stay those of the built-in catalogue. It
        // has to be set before the catalogue is handed to SpeechModelFiles below.
        catalogue.baseUrl = server.baseUrl();
        const SpeechModelSpec& spec = catalogue.specs.at(QStringLiteral("parakeet_tdt_v3"));
        // The archive is built from the same spec that the download follows, so its name and
        // contents match what the manager expects.
        server.serve(spec.archiveName + QStringLiteral(".tar.bz2"), {ModelArchives::tarBz2(ModelArchives::modelEntries(spec))});
        // The downloaded archive only satisfies the model check; recognition uses the pocketsphinx
        // model and the grammar named in these arguments.
        SpeechHelperLocation helper{QStringLiteral(TEST_SPEECH_HELPER),
                                    {QStringLiteral("--mode"), QStringLiteral("pocketsphinx"), QStringLiteral("--model"),
                                     QStringLiteral(POCKETSPHINX_MODEL), QStringLiteral("--grammar"),
                                     QStringLiteral(WORDS_GRAMMAR)},
                                    {}};
        AppState::Services services;
        // The microphone factory is left empty, unlike in the controller's tests, so the recording
        // goes through the real audio path.
        services.sttManager = new SpeechToTextManager(SpeechToTextManager::Dependencies{
            std::make_unique<HelperSpeechBackend>(SpeechModelFiles(dir.filePath(QStringLiteral("data")), catalogue), helper),
            {},
            {}});
        services.owned = {services.sttManager};
        appState = std::make_unique<AppState>(std::move(services));
        appState->setModelContainer(store.get());
        SpeechToTextManager& stt = *appState->sttManager();
        // Selects the model first, because downloadModel fetches the one that is configured.
        stt.configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, false);
        auto download = runVoid(stt.downloadModel());
        ASSERT_TRUE(waitUntil([&] { return download->done; }, 60s));
        // A finished download may still have failed, so the status is checked as well as the end
        // of the task.
        ASSERT_EQ(stt.modelStatus(), STTModelStatus::ready()) << stt.modelStatus().description().toStdString();

        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
        VoicePasteController::Parts parts;
        // The controller owns the window it gets; `pill` only watches it and may be used no longer
        // than the controller lives.
        parts.overlay = [this](State state, std::function<float()> level) {
            auto window = std::make_unique<VoicePasteWindow>(state, std::move(level));
            pill = window.get();
            // Everything the pill showed, and the loudest level it drew.
            QObject::connect(pill->viewModel(), &VoicePasteViewModel::contentChanged, pill, [this] {
                // A text equal to the last one is skipped, so repeated updates with "Listening..."
                // leave one entry, while a text that returns later is listed again.
                if (shown.isEmpty() || shown.last() != pill->viewModel()->statusText())
                    shown << pill->viewModel()->statusText();
            });
            // Keeps the maximum, because the level has dropped again by the time the test looks at
            // it.
            QObject::connect(pill->viewModel(), &VoicePasteViewModel::audioLevelChanged, pill,
                             [this] { loudest = std::max(loudest, pill->viewModel()->audioLevel()); });
            return window;
        };
        parts.shortcuts = shortcuts.get();
        voice = std::make_unique<VoicePasteController>(appState.get(), parts);
        HotkeyActions actions;
        // Set before the HotkeyManager is built from these actions, and it looks up `voice` only
        // when the key is pressed.
        actions.toggleVoicePaste = [this] { voice->toggle(); };
        hotkeys = std::make_unique<HotkeyManager>(*appState, actions, shortcuts.get());
        hotkeys->registerDefaultHotkeys();
        // Another client holding Alt+Shift+Space would make every later press go nowhere, so this
        // fails here instead.
        ASSERT_TRUE(shortcuts->isGrabbed(HotkeyManager::voicePasteName));
    }
    void TearDown() override
    {
        // The hotkey action calls the controller, and both hold the shortcuts, so they go in this
        // order, users first.
        hotkeys.reset();
        voice.reset();
        shortcuts.reset();
        if (haveDesktop())
            xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("Escape"), QStringLiteral("alt"),
                     QStringLiteral("shift")});
    }

    // Takes xdotool's key syntax, such as "alt+shift+space", and returns whether the command
    // succeeded, so callers can assert on it.
    static bool press(const char* keys) { return xdotool({QStringLiteral("key"), QString::fromLatin1(keys)}); }

    // Presses the shortcut and waits for the microphone and the pill.
    void startRecording()
    {
        // Starts each recording with an empty history, since the pill and its connections are kept
        // from one recording to the next.
        shown.clear();
        loudest = 0;
        ASSERT_TRUE(press("alt+shift+space"));
        ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }, 30s)) << "the engine loads first";
        // Null until the first recording makes the overlay, and every test reads through it
        // afterwards.
        ASSERT_NE(pill, nullptr);
        // The recording state does not yet mean that the window is on the screen, so its exposure
        // is waited for separately.
        ASSERT_TRUE(waitUntil([&] { return pill->isExposed(); }));
    }

    QTemporaryDir dir;
    QTemporaryDir voiceDir;
    std::unique_ptr<ModelStore> store;
    ModelServer server;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<VoicePasteController> voice;
    std::unique_ptr<HotkeyManager> hotkeys;
    // Not owned. It is dangling once `voice` has been reset, so nothing in TearDown may touch it
    // after that.
    VoicePasteWindow* pill = nullptr;
    QStringList shown;
    float loudest = 0;
};

TEST_F(VoicePasteEndToEnd, SpokenWordsArePastedIntoTheFieldAndTopTheTranscriptsWindow)
{
    // Silence goes before and after the words, so that none of them falls on the very start or end
    // of the recording.
    std::vector<std::int16_t> heard = silence(0.4);
    const std::vector<std::int16_t> speech = speak(QStringLiteral("please turn on the kitchen light"), voiceDir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    heard.insert(heard.end(), speech.begin(), speech.end());
    const std::vector<std::int16_t> tail = silence(0.6);
    heard.insert(heard.end(), tail.begin(), tail.end());

    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "what the user had copied"));
    startRecording();
    EXPECT_EQ(voice->sourceAppPID(), std::optional<qint32>(qint32(target.pid())));
    {
        // The event loop runs while the voice plays: the pill polls the level.
        Speaker speaker(heard);
        // The samples' playing time plus 300 ms: 48000 samples would give 48000 * 1000 / 16000 +
        // 300 = 3300 ms.
        spin(std::chrono::milliseconds(heard.size() * 1000 / 16000 + 300));
    }
    EXPECT_GT(loudest, 0.3f) << "the meter moved with the voice";
    ASSERT_TRUE(press("alt+shift+space"));

    // Generous, because the helper process has to recognise the whole recording before the paste
    // can begin.
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 40s));
    EXPECT_TRUE(shown.contains(QStringLiteral("Transcribing..."))) << shown.join(QLatin1Char('|')).toStdString();
    // The state turns idle before the pill has finished fading, so its disappearance needs a wait
    // of its own.
    EXPECT_TRUE(waitUntil([&] { return !pill->isVisible(); }, 1000ms)) << "faded out after the paste";

    StoreError error;
    const QList<Transcript> stored = store->fetchTranscripts(&error);
    ASSERT_EQ(stored.size(), 1);
    const QString text = stored[0].text;
    EXPECT_EQ(stored[0].source, QStringLiteral("voice_paste"));
    // The recording also holds the silence around the words, so it must be longer than the speech
    // alone.
    EXPECT_GT(stored[0].duration, double(speech.size()) / 16000) << "the whole recording's length";
    // Recognisers err: most of the words, loosely.
    int found = 0;
    // Each word counts once and only as an exact, lower-case piece between spaces: "lights" would
    // not count for "light". Three of the five are enough.
    for (const char* word : {"please", "turn", "on", "kitchen", "light"})
        found += text.split(QLatin1Char(' ')).contains(QLatin1String(word)) ? 1 : 0;
    EXPECT_GE(found, 3) << text.toStdString();
    // Compared with the stored text and not with the spoken sentence, so a recognition error
    // cannot fail the paste check.
    EXPECT_TRUE(target.waitForText(text)) << target.text().toStdString() << " vs " << text.toStdString();
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("what the user had copied"));

    // Created after the paste, so it has to find the transcript in the store and not through a
    // notification.
    TranscriptsViewModel transcripts(appState.get());
    ASSERT_GE(transcripts.rowCount(), 1);
    const QModelIndex top = transcripts.index(0);
    EXPECT_EQ(transcripts.data(top, TranscriptsViewModel::TextRole).toString(), text);
    // The view model turns the stored "voice_paste" into the name shown to the user.
    EXPECT_EQ(transcripts.data(top, TranscriptsViewModel::SourceTextRole).toString(), QStringLiteral("Voice Paste"));
}

TEST_F(VoicePasteEndToEnd, SilenceSaysNoSpeechDetectedAndEscapeCancels)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());

    // Silence.
    startRecording();
    {
        Speaker speaker(silence(1.0));
    }
    ASSERT_TRUE(press("alt+shift+space"));
    // Silence has to pass through the real engine first, hence the long limit before the message
    // appears.
    ASSERT_TRUE(waitUntil([&] { return pill->viewModel()->statusText() == QStringLiteral("No speech detected"); }, 30s))
        << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(pill->viewModel()->contentName(), QStringLiteral("message"));
    EXPECT_TRUE(pill->isVisible());
    // The message closes by itself; the second half needs an idle controller, as a press made
    // during the message would be ignored.
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 5s));
    EXPECT_TRUE(waitUntil([&] { return !pill->isVisible(); }, 1000ms));

    // Speech, then Escape.
    std::vector<std::int16_t> heard = speak(QStringLiteral("open the pod bay doors"), voiceDir);
    ASSERT_FALSE(heard.empty());
    startRecording();
    // The same pill is used again, so text left from the first half would still be standing here.
    EXPECT_EQ(pill->viewModel()->statusText(), QStringLiteral("Listening...")) << "the old message is gone";
    {
        Speaker speaker(heard);
    }
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }));
    EXPECT_FALSE(appState->sttManager()->isRecording());
    EXPECT_TRUE(waitUntil([&] { return !pill->isVisible(); }, 1000ms));
    // Long enough for a transcription that was not really stopped to finish and show itself in the
    // field or the store.
    spin(1500ms);
    EXPECT_EQ(target.text(), QString());
    StoreError error;
    // Covers both halves: neither the silence nor the cancelled speech may leave a row.
    EXPECT_TRUE(store->fetchTranscripts(&error).isEmpty());
}

// A saved command whose prompt holds {{transcript}}: its shortcut starts a
// recording for it, the next press ends it, and the spoken words reach the
// model in the filled prompt. Silence: the command does not run.
class CommandTranscript : public VoicePasteEndToEnd {
protected:
    void SetUp() override
    {
        VoicePasteEndToEnd::SetUp();
        // A skip or a failed assertion in the base SetUp only returns from that function, so
        // without this check the code below would use members that were never made.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(llm.listen());
        ProviderConfig provider(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("loopback-model"),
                                llm.baseUrl(), true);
        ASSERT_TRUE(store->save(provider));
        // The key is stored under the provider's own id, which is how it is found when a request
        // is sent. Keeping the name also tells TearDown that there is something to remove.
        account = RecordIdentity::uuidText(provider.id);
        auto saving = KeychainManager::save(account, QStringLiteral("sk-voice-command-7"));
        // Waits for the key to be written, since a command could otherwise run without it; an
        // empty result means no error.
        ASSERT_EQ(QCoro::waitFor(std::move(saving)), std::nullopt);
        // The command bar reaches the recorder through AppState, so this has to be set before a
        // command asks for a transcript.
        appState->setVoicePasteController(voice.get());
        bar = std::make_unique<CommandBarController>(appState.get());
        // Keeps one entry per finished run, so an empty list means that no run ended, not even
        // with a failure.
        QObject::connect(bar.get(), &CommandBarController::commandRunFinished, bar.get(),
                         [this](const QString&, bool ok) { finished << ok; });
        command = Command(QStringLiteral("Note"), QStringLiteral("Write down: {{transcript}}"), OutputMode::runInBackground);
        ASSERT_TRUE(store->save(command));
    }
    void TearDown() override
    {
        bar.reset();
        // AppState is null when SetUp stopped early. Otherwise its plain pointer is cleared before
        // the base TearDown destroys the controller.
        if (appState)
            appState->setVoicePasteController(nullptr);
        // The keychain outlasts the test's temporary directory, so the entry has to be removed by
        // hand. An empty name means that SetUp never got that far.
        if (!account.isEmpty()) {
            auto removing = KeychainManager::remove(account);
            QCoro::waitFor(std::move(removing));
        }
        // Comes last, because the bar and AppState still refer to the controller until the steps
        // above are done.
        VoicePasteEndToEnd::TearDown();
    }

    // The command's shortcut, as its hotkey handler calls it.
    void pressCommandShortcut() { bar->showCommandBarForCommand(command); }

    FakeLlmServer llm;
    QString account;
    std::unique_ptr<CommandBarController> bar;
    Command command;
    QList<bool> finished;
};

TEST_F(CommandTranscript, TheShortcutRecordsTheNextPressEndsItAndTheWordsReachTheModel)
{
    std::vector<std::int16_t> heard = silence(0.4);
    const std::vector<std::int16_t> speech = speak(QStringLiteral("please turn on the kitchen light"), voiceDir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    heard.insert(heard.end(), speech.begin(), speech.end());
    const std::vector<std::int16_t> tail = silence(0.6);
    heard.insert(heard.end(), tail.begin(), tail.end());
    // The reply is queued before the command runs, so the server has it ready when the request
    // arrives.
    llm.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Noted.")}));

    pressCommandShortcut();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }, 30s)) << "the engine loads first";
    EXPECT_TRUE(voice->isRecordingForCommand());
    // The command is held by the bar while the user speaks, and is cleared again once it has run.
    ASSERT_TRUE(bar->pendingTranscriptCommand());
    EXPECT_EQ(bar->pendingTranscriptCommand()->name, QStringLiteral("Note"));
    {
        Speaker speaker(heard);
        spin(std::chrono::milliseconds(heard.size() * 1000 / 16000 + 300));
    }
    EXPECT_TRUE(llm.requests().isEmpty()) << "nothing is sent while the user speaks";
    // The same shortcut now ends the recording, because one is already running for this command,
    // and does not start a second run.
    pressCommandShortcut();

    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 40s));
    EXPECT_TRUE(finished[0]);
    EXPECT_FALSE(bar->pendingTranscriptCommand());
    ASSERT_EQ(llm.requests().size(), 1);
    QString sent;
    // Takes the content of the user's message and passes over the other roles; with several user
    // messages the last one would be kept.
    for (const QJsonValue& message : llm.requests()[0].json.value(QStringLiteral("messages")).toArray()) {
        if (message[QStringLiteral("role")].toString() == QStringLiteral("user"))
            sent = message[QStringLiteral("content")].toString();
    }
    ASSERT_TRUE(sent.startsWith(QStringLiteral("Write down: "))) << sent.toStdString();
    int found = 0;
    // The prompt's own words, "Write down:", are not among the five, so each match comes from the
    // transcript.
    for (const char* word : {"please", "turn", "on", "kitchen", "light"})
        found += sent.split(QLatin1Char(' ')).contains(QLatin1String(word)) ? 1 : 0;
    EXPECT_GE(found, 3) << sent.toStdString();
    StoreError error;
    const QList<Transcript> stored = store->fetchTranscripts(&error);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].source, QStringLiteral("command"));
}

// A request from the bar that names {{transcript}} with none held records one,
// and uses it for that request only.
TEST_F(CommandTranscript, TheBarsRequestRecordsItsTranscriptAndUsesItOnce)
{
    const std::vector<std::int16_t> speech = speak(QStringLiteral("open the pod bay doors"), voiceDir);
    ASSERT_FALSE(speech.empty());
    auto snapshot = std::make_shared<SourceSnapshot>();
    // Keeps the application in front out of the request, so that only the transcript is prepared.
    snapshot->useSourceContext = false;
    // The call returns while the task is still waiting: it sees the placeholder, finds no
    // transcript held and starts a recording.
    auto preparing = run(CommandBarViewModel::prepareContext(appState.get(), snapshot,
                                                             {QStringLiteral("Say: {{transcript}}")}));
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }, 30s));
    EXPECT_TRUE(voice->isRecordingForCommand());
    {
        Speaker speaker(speech);
    }
    EXPECT_FALSE(preparing->done) << "the request waits for the user to end the recording";
    // The recording belongs to the bar's request, so this press only ends it, although it carries
    // a saved command that would otherwise start one.
    pressCommandShortcut();
    ASSERT_TRUE(waitUntil([&] { return preparing->done; }, 40s));
    // Checks both levels before the next line reads through them, since silence would leave the
    // transcript without a value.
    ASSERT_TRUE(preparing->value && preparing->value->transcript);
    const QString heard = *preparing->value->transcript;
    EXPECT_EQ(heard, heard.trimmed());
    int found = 0;
    for (const char* word : {"open", "pod", "bay", "doors"})
        found += heard.split(QLatin1Char(' ')).contains(QLatin1String(word)) ? 1 : 0;
    EXPECT_GE(found, 2) << heard.toStdString();
    // The spoken words are in the returned value only; left in the snapshot, they would be used
    // again for the next request.
    EXPECT_FALSE(snapshot->transcriptText) << "a transcript serves one request";
    EXPECT_TRUE(llm.requests().isEmpty()) << "ending the recording ran no command";

    // A transcript already held is used without recording.
    snapshot->transcriptText = QStringLiteral("  held words \n");
    auto again = run(CommandBarViewModel::prepareContext(appState.get(), snapshot, {QStringLiteral("{{transcript}}")}));
    ASSERT_TRUE(waitUntil([&] { return again->done; }, 5s));
    // Still idle after the task is done, so the held transcript was used and the microphone stayed
    // off.
    EXPECT_EQ(voice->state(), State::idle);
    ASSERT_TRUE(again->value);
    // Held text is trimmed as well: "  held words \n" comes out as "held words".
    EXPECT_EQ(again->value->transcript, std::optional<QString>(QStringLiteral("held words")));
}

TEST_F(CommandTranscript, SilenceLeavesTheCommandUnrun)
{
    LogCatcher log("io.kelm.Kelm.CommandBar");
    pressCommandShortcut();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::recording; }, 30s));
    {
        Speaker speaker(silence(1.0));
    }
    pressCommandShortcut();
    ASSERT_TRUE(waitUntil([&] { return voice->state() == State::idle; }, 30s));
    // The bar learns of the result separately from the controller turning idle, so the pending
    // command gets a moment to clear.
    EXPECT_TRUE(waitUntil([&] { return !bar->pendingTranscriptCommand(); }, 5s));
    spin(1500ms);
    // Not even a failed run is reported, as the command was never started.
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(llm.requests().isEmpty());
    // The window may not exist at all, which counts as closed.
    EXPECT_FALSE(bar->window() && bar->window()->isVisible()) << "no panel opens";
    EXPECT_FALSE(voice->isRecordingForCommand());
    // With no run and no panel, this log line is the sign that the capture ended without speech
    // and did not simply stall.
    EXPECT_TRUE(log.contains(QStringLiteral("Transcript capture returned no speech for command 'Note'")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

} // namespace
