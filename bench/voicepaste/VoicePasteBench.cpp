// Voice paste's two latency figures, on a real X server (run inside the test
// desktop: scripts/test-session.sh build/bench/voicepaste/bench_voice_paste):
//  - Alt+Shift+Space released → the pill mapped and its first frame painted,
//    warm (engine loaded, pill made once). The keys come from a second X
//    client through XTest; the microphone is the session's virtual one.
//    Goal: under 50 ms.
//  - the second press → the transcript in the Qt test application's field,
//    for a 5 s recording transcribed by the test engine (pocketsphinx in a
//    helper process). Reported, with the transcription's share; it includes
//    the 0.3 s the paste waits after bringing the window back.
#include "DesktopBench.h"
#include "DesktopTestSupport.h"
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"
#include "VirtualMicrophone.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/SpeechToText/SpeechEngines.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using State = VoicePasteController::State;

using namespace benchdesktop;

namespace {

// A store, the state, the controller with the real pill, in a private folder.
struct VoicePaste {
    // Declared first so that it is destroyed last: the database and the shortcut settings inside
    // it are closed before the folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<VoicePasteController> voice;
    // Borrowed: the factory in make() hands the window itself to its caller. Null until the first
    // overlay is asked for.
    VoicePasteWindow* pill = nullptr;

    void make(SpeechToTextManager::Dependencies speech)
    {
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        AppState::Services services;
        services.sttManager = new SpeechToTextManager(std::move(speech));
        services.owned = {services.sttManager};
        appState = std::make_unique<AppState>(std::move(services));
        appState->setModelContainer(store.get());
        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("kelm.conf")));
        VoicePasteController::Parts parts;
        // The factory captures this object's address, so a VoicePaste must stay where it is once
        // make() has run.
        parts.overlay = [this](State state, std::function<float()> level) {
            auto window = std::make_unique<VoicePasteWindow>(state, std::move(level));
            pill = window.get();
            return window;
        };
        parts.shortcuts = shortcuts.get();
        voice = std::make_unique<VoicePasteController>(appState.get(), parts);
    }
    ~VoicePaste()
    {
        // The controller was given raw pointers to the shortcuts and the state, so it goes first.
        // The state and then the store follow by reverse order of declaration.
        voice.reset();
        shortcuts.reset();
    }
};

// Each iteration types the shortcut, waits until the pill is exposed and has swapped a frame, then
// cancels the recording so that the next one starts from idle.
void BM_ShortcutReleaseToPillVisible(benchmark::State& state)
{
    if (defaultMic().fifo.isEmpty()) {
        state.SkipWithError("needs the test session's virtual microphone");
        return;
    }
    VoicePaste paste;
    // The engine is a stand-in that loads at once (warm); the microphone is
    // the real, virtual one.
    auto engines = std::make_unique<FakeEngines>();
    engines->present.insert(SpeechModelSelection{}.key());
    paste.make(SpeechToTextManager::Dependencies{std::move(engines), {}, std::make_unique<FakeClock>()});
    HotkeyActions actions;
    actions.toggleVoicePaste = [&] { paste.voice->toggle(); };
    // Declared after paste, so it is destroyed while the state and shortcuts it refers to still
    // exist.
    HotkeyManager hotkeys(*paste.appState, actions, paste.shortcuts.get());
    hotkeys.registerDefaultHotkeys();
    // Without the grab the keys would go to whatever has the focus, and each press would only run
    // into its timeout.
    if (!paste.shortcuts->isGrabbed(HotkeyManager::voicePasteName)) {
        state.SkipWithError("Alt+Shift+Space could not be grabbed");
        return;
    }
    // Keep the pipe source fed so the recorder always has something to read.
    std::atomic<bool> feeding{true};
    // Runs on its own thread because the main thread is busy pumping events. The flag is atomic
    // since the main thread clears it.
    std::thread feeder([&] {
        while (feeding) {
            Speaker speaker(silence(0.2));
        }
    });

    Keyboard keyboard;
    const quint8 alt = keyboard.code(XK_Alt_L), shift = keyboard.code(XK_Shift_L), space = keyboard.code(XK_space);
    bool painted = false;
    // Exposure alone can come before anything is drawn, so a swapped frame is asked for as well.
    // press() clears the flag each time, so a frame from an earlier showing does not count.
    auto visible = [&] { return paste.pill && painted && paste.pill->isExposed(); };
    auto press = [&](QElapsedTimer& timer) {
        painted = false;
        keyboard.send(XCB_KEY_PRESS, alt);
        keyboard.send(XCB_KEY_PRESS, shift);
        keyboard.send(XCB_KEY_PRESS, space);
        // The presses must have reached the server before the clock starts, or their handling
        // would be counted as part of the release.
        keyboard.sync();
        // A 3 ms pause with events served, so that the application takes in the press before the
        // release follows.
        pumpUntil([] { return false; }, 3);
        timer.start();
        keyboard.send(XCB_KEY_RELEASE, space);
        keyboard.flush();
        // The pill is made by the first press: watch for its first frame.
        QMetaObject::Connection watch;
        // On the first press the pill does not exist yet, so the condition itself makes the
        // connection as soon as the factory has set the pointer. On later presses it connects at
        // the first check.
        pumpUntil([&] {
            if (!watch && paste.pill)
                watch = QObject::connect(paste.pill, &QQuickWindow::frameSwapped, [&] { painted = true; });
            return visible();
        }, 5000);
        // Each press makes a new connection, so leaving them would pile up one per iteration.
        QObject::disconnect(watch);
        // The modifiers go up once the wait is over, so the next press starts from a keyboard with
        // no key held.
        keyboard.send(XCB_KEY_RELEASE, shift);
        keyboard.send(XCB_KEY_RELEASE, alt);
        keyboard.sync();
    };
    auto cancel = [&] {
        paste.voice->cancel();
        // Both are needed: the state can be idle while the window is still on screen, and a pill
        // still visible would spoil the next measurement. The 30 ms after it let leftover events
        // run outside the timed part.
        pumpUntil([&] { return paste.voice->state() == State::idle && !paste.pill->isVisible(); }, 5000);
        pumpUntil([] { return false; }, 30);
    };
    // Warm up: the engine loads, the QML engine and the pill's types load.
    QElapsedTimer warm;
    press(warm);
    cancel();

    for (auto _ : state) {
        QElapsedTimer timer;
        press(timer);
        // press() returns nothing, also when its five seconds run out, so the condition is read
        // again to tell success from a timeout.
        const bool ok = visible();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!ok) {
            state.SkipWithError("the pill did not come up");
            break;
        }
        cancel();
    }
    // Reached after a failed iteration too, as the loop is left with break and not return.
    // Destroying a thread that is still joinable would end the process.
    feeding = false;
    feeder.join();
}
BENCHMARK(BM_ShortcutReleaseToPillVisible)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Measures with real transcription but a fake microphone: the samples are made once, then handed
// over whole in each iteration, so a five-second recording does not take five seconds to make.
void BM_StopToPasteOf5sRecording(benchmark::State& state)
{
    QTemporaryDir voiceDir;
    std::vector<std::int16_t> heard = silence(0.5);
    const std::vector<std::int16_t> speech = speak(QStringLiteral("please turn on the kitchen light"), voiceDir);
    if (speech.empty()) {
        state.SkipWithError("espeak-ng and sox make the speech");
        return;
    }
    heard.insert(heard.end(), speech.begin(), speech.end());
    // Exactly 80,000 samples at 16 kHz: if silence and speech come to 48,000, then 32,000 zeros
    // are added, and anything beyond 80,000 is cut off.
    heard.resize(5 * 16000, 0); // 5 s in all
    std::vector<float> recording(heard.size());
    // Maps 16-bit samples to about -1 to 1: 32767 becomes 1.0 and 16384 about 0.5.
    for (std::size_t i = 0; i < heard.size(); ++i)
        recording[i] = float(heard[i]) / 32767.0f;

    ModelServer server;
    server.listen();
    SpeechModelCatalogue catalogue = SpeechModelCatalogue::builtIn();
    catalogue.baseUrl = server.baseUrl();
    const SpeechModelSpec& spec = catalogue.specs.at(QStringLiteral("parakeet_tdt_v3"));
    // The catalogue's base address is the local server, so downloadModel() below finds this
    // archive under the name the spec gives it.
    server.serve(spec.archiveName + QStringLiteral(".tar.bz2"), {ModelArchives::tarBz2(ModelArchives::modelEntries(spec))});
    SpeechHelperLocation helper{QStringLiteral(TEST_SPEECH_HELPER),
                                {QStringLiteral("--mode"), QStringLiteral("pocketsphinx"), QStringLiteral("--model"),
                                 QStringLiteral(POCKETSPHINX_MODEL), QStringLiteral("--grammar"), QStringLiteral(WORDS_GRAMMAR)},
                                {}};
    VoicePaste paste;
    FakeMicrophone mic;
    paste.make(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(SpeechModelFiles(paste.dir.filePath(QStringLiteral("data")), catalogue), helper),
        mic.factory(), {}});
    SpeechToTextManager& stt = *paste.appState->sttManager();
    stt.configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, false);
    bool downloaded = false;
    // The lambda captures nothing on purpose. Its closure is a temporary that is gone after this
    // statement, while the coroutine goes on; parameters live in the coroutine's own frame, and
    // what they refer to outlives the wait below.
    [](SpeechToTextManager& m, bool& done) -> QCoro::Task<> {
        co_await m.downloadModel();
        done = true;
    }(stt, downloaded);
    // The flag only says that the download call has ended, so readiness is asked for separately.
    if (!pumpUntil([&] { return downloaded; }, 60000) || !stt.isModelReady()) {
        state.SkipWithError("the test engine's model did not install");
        return;
    }
    DesktopTest::PasteTarget target;
    if (!target.isReady()) {
        state.SkipWithError("the Qt test application did not start");
        return;
    }

    double transcribeMs = 0;
    int iterations = 0;
    for (auto _ : state) {
        paste.voice->toggle();
        // The samples are delivered only once the controller reports recording, so that they fall
        // within the recording.
        if (!pumpUntil([&] { return paste.voice->state() == State::recording; }, 30000)) {
            state.SkipWithError("recording did not start");
            break;
        }
        mic.deliver(recording, 16000);
        pumpUntil([] { return false; }, 50);
        // The field keeps the text of earlier iterations, so a paste is recognised by growth and
        // not by content.
        const qsizetype before = target.text().size();
        QElapsedTimer timer;
        qint64 transcribed = -1;
        // The change to pasting marks the end of transcription. It can only follow the toggle()
        // below, by which time the timer is running; -1 means it was never seen.
        const QMetaObject::Connection watch = QObject::connect(paste.voice.get(), &VoicePasteController::stateChanged, [&] {
            if (paste.voice->state() == State::pasting)
                transcribed = timer.nsecsElapsed();
        });
        timer.start();
        paste.voice->toggle();
        const bool pasted = pumpUntil([&] { return target.text().size() > before; }, 40000);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // The handler refers to variables of this iteration, and the state still changes while
        // waiting for idle below, when they would soon be gone.
        QObject::disconnect(watch);
        if (!pasted || transcribed < 0) {
            state.SkipWithError("the transcript did not arrive in the field");
            break;
        }
        transcribeMs += double(transcribed) / 1e6;
        ++iterations;
        // Outside the measured time. The next toggle() must find the controller idle in order to
        // start a recording.
        pumpUntil([&] { return paste.voice->state() == State::idle; }, 10000);
    }
    // The mean over completed iterations only: 900 and 1100 ms give 1000. The check avoids
    // dividing by zero when the first one fails.
    if (iterations > 0)
        state.counters["transcribe_ms"] = transcribeMs / iterations;
}
BENCHMARK(BM_StopToPasteOf5sRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return benchdesktop::runOnDesktop(argc, argv);
}
