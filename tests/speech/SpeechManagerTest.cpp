// The speech manager over fake engines, a fake microphone and a fake clock:
// its status texts and state changes, recording, transcription with its
// limits, and the faults it must not have.
#include "FakeSpeech.h"

#include "Features/SpeechToText/SpeechToTextManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace std::chrono_literals;

namespace {

// Keys for the fakes' list of models on disk. A selection pairs a model with a Whisper size, so
// parakeet carries a size too, though changing only that size does not reload Parakeet.
const SpeechModelSelection parakeet{SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny};
const SpeechModelSelection whisperTiny{SpeechToTextModel::whisper, WhisperModelVariant::tiny};

// Flips the sign on each sample, so every sample has the magnitude of amplitude and the peak
// equals it exactly. The count is in samples, not time: tone(4800) lasts 100 ms at 48 kHz but 300
// ms at 16 kHz.
std::vector<float> tone(std::size_t count, float amplitude = 0.1f)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = (i % 2 ? -amplitude : amplitude);
    return samples;
}

// 25 s of sound at 16 kHz with pauses at 8 s and 17 s: three pieces for an
// engine whose window is 10 s.
std::vector<float> soundWithTwoPauses()
{
    // 400000 samples. The pauses of 0.3 s start at samples 128000 and 272000, so cuts inside them
    // give pieces of roughly 8.15 s, 9 s and 7.85 s, each below a 10 s window.
    std::vector<float> all = tone(25 * 16000, 0.3f);
    for (double pause : {8.0, 17.0})
        std::fill(all.begin() + std::ptrdiff_t(pause * 16000), all.begin() + std::ptrdiff_t((pause + 0.3) * 16000), 0.0f);
    return all;
}

// A successful engine answer: text set, no error, and the flag for a missing model off.
SpeechEngineOutcome text(const QString& t)
{
    return SpeechEngineOutcome{t, {}, false};
}

// A failed engine answer without text. The flag is separate from the message, so a test can signal
// a missing model by either one alone.
SpeechEngineOutcome failure(const QString& error, bool notInitialized = false)
{
    return SpeechEngineOutcome{std::nullopt, error, notInitialized};
}

// Gives each test a fresh manager built on fakes. A test sets up the fakes, runs a manager call,
// then moves it on by releasing loads, answering the engine or advancing the clock, and looks at
// statuses, log and the fakes' counters. Nothing is configured here, so tests that call no
// configure() work with the manager's starting selection, which the tests treat as Parakeet.
class SpeechManagerTest : public ::testing::Test {
protected:
    SpeechManagerTest()
    {
        auto engines = std::make_unique<FakeEngines>();
        auto clock = std::make_unique<FakeClock>();
        // Ownership moves to the manager just below, so the raw pointers are taken first. They are
        // valid only while the manager keeps the fakes. The locals hide the members of the same
        // name, hence this->.
        this->engines = engines.get();
        this->clock = clock.get();
        manager = std::make_unique<SpeechToTextManager>(
            SpeechToTextManager::Dependencies{std::move(engines), mic.factory(), std::move(clock)});
        // Reads the status at the moment of each signal, so statuses holds the full order of
        // changes, including short-lived ones a later look at the manager would miss.
        QObject::connect(manager.get(), &SpeechToTextManager::modelStatusChanged, [this] {
            statuses << manager->modelStatus().description();
        });
    }

    // Loads the selected model (present on disk) and starts recording.
    void startRecording()
    {
        // Puts the files of whatever is selected on disk, then expects the start to finish within
        // run(). It therefore can't be used while loads are held or the microphone is set to fail.
        // A failed ASSERT leaves only this helper; the calling test goes on.
        engines->present.insert(manager->selection().key());
        auto started = run(manager->beginRecording());
        ASSERT_TRUE(started->done);
        ASSERT_TRUE(started->value);
    }

    // Expects the stop to finish within run(), so the engine's answers must be scripted beforehand
    // if there is sound to transcribe. Tests that want the engine to stay busy call
    // stopRecordingAndTranscribe() themselves. It returns a value, which rules out ASSERT here.
    std::optional<TranscriptionResult> stop()
    {
        auto stopped = run(manager->stopRecordingAndTranscribe());
        EXPECT_TRUE(stopped->done);
        return stopped->value;
    }

    // Runs pending Qt events, so that level changes posted to the event loop have arrived before a
    // test looks at them.
    void drainEvents() { QCoreApplication::processEvents(); }

    // Declared before the manager and so destroyed after it: microphones made by its factory can
    // still reach it while the manager goes away.
    FakeMicrophone mic;
    FakeEngines* engines = nullptr;
    FakeClock* clock = nullptr;
    std::unique_ptr<SpeechToTextManager> manager;
    QStringList statuses;
    LogCatcher log;
};

} // namespace

TEST_F(SpeechManagerTest, StatusTextsFollowEachWayOfConfiguring)
{
    // One row per starting situation. An empty expected list means that no status signal may be
    // sent at all, not merely that the status ends up unchanged.
    struct Case {
        const char* what;
        bool present;
        std::optional<QString> unavailable;
        std::optional<QString> loadError;
        bool autoload;
        QStringList expected;
    };
    const Case cases[] = {
        {"present, autoload", true, {}, {}, true, {"downloading(Loading model...)", "ready"}},
        {"absent, autoload", false, {}, {}, true, {}},
        {"load fails", true, {}, QStringLiteral("Could not load the speech model: bad file"), true,
         {"downloading(Loading model...)", "error(Could not load the speech model: bad file)"}},
        {"present, no autoload", true, {}, {}, false, {"ready"}},
        {"absent, no autoload", false, {}, {}, false, {}},
        {"no engine library", true, QStringLiteral("the sherpa-onnx library (libsherpa-onnx-c-api.so) is missing"), {}, true,
         {"error(Speech-to-text is not available: the sherpa-onnx library (libsherpa-onnx-c-api.so) is missing.)"}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.what);
        FakeMicrophone caseMic;
        auto fake = std::make_unique<FakeEngines>();
        FakeEngines* e = fake.get();
        if (c.present)
            e->present.insert(parakeet.key());
        e->unavailable = c.unavailable;
        if (c.loadError)
            e->loadErrors.push_back(*c.loadError);
        // Each row gets its own manager, because a status or an engine left by one row would
        // change which signals the next one sends.
        SpeechToTextManager m(SpeechToTextManager::Dependencies{std::move(fake), caseMic.factory(), std::make_unique<FakeClock>()});
        QStringList seen;
        QObject::connect(&m, &SpeechToTextManager::modelStatusChanged, [&] { seen << m.modelStatus().description(); });
        m.configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, c.autoload);
        EXPECT_EQ(seen, c.expected);
        // An engine is there only if autoload is on, the files exist, the library is available and
        // the load succeeds.
        EXPECT_EQ(m.hasRuntime(), c.autoload && c.present && !c.loadError && !c.unavailable);
        // Counts attempts, not successes: the "load fails" row has one load but no runtime, while
        // a missing library prevents even the attempt.
        EXPECT_EQ(e->loads.size(), c.autoload && c.present && !c.unavailable ? 1 : 0);
        EXPECT_EQ(caseMic.starts, 0) << "configuring never opens the microphone";
    }
}

TEST_F(SpeechManagerTest, ConfiguringAgainKeepsOrReplacesTheEngineAsTheSelectionSays)
{
    // Both models are on disk, so whether a load happens depends on the selection alone until the
    // base size is picked at the end.
    engines->present = {parakeet.key(), whisperTiny.key()};
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, true);
    ASSERT_TRUE(manager->hasRuntime());
    // Unchanged: "Loading model..." and ready again, but no second load.
    statuses.clear();
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, true);
    // The status goes through the loading text even when the engine is kept, so the texts alone
    // can't tell a real load from a reuse. The load counter below does.
    EXPECT_EQ(statuses, (QStringList{"downloading(Loading model...)", "ready"}));
    EXPECT_EQ(engines->loads.size(), 1);
    // Only the Whisper size changed while Parakeet is selected: kept.
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::small, true);
    EXPECT_EQ(engines->loads.size(), 1);
    EXPECT_EQ(manager->selectedWhisperVariant(), WhisperModelVariant::small);
    // Another model: the engine is replaced.
    manager->configure(SpeechToTextModel::whisper, WhisperModelVariant::tiny, true);
    // An ASSERT, because the next line calls last(), which needs a list that isn't empty.
    ASSERT_EQ(engines->loads.size(), 2);
    EXPECT_EQ(engines->loads.last().key(), whisperTiny.key());
    // Another Whisper size under Whisper: the files are missing, nothing stays loaded.
    manager->configure(SpeechToTextModel::whisper, WhisperModelVariant::base, true);
    // The tiny engine must go although its own files are still there: keeping it would let a
    // recording be transcribed by a model the user no longer selected.
    EXPECT_FALSE(manager->hasRuntime());
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::notDownloaded());
}

TEST_F(SpeechManagerTest, StartingToRecordAsksForTheModelOnlyWhenItIsNeeded)
{
    // Files missing: false, not downloaded, microphone untouched.
    auto missing = run(manager->beginRecording());
    // The call finishes at once with false. It does not start a download on its own.
    ASSERT_TRUE(missing->done);
    EXPECT_FALSE(missing->value);
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::notDownloaded());
    EXPECT_EQ(mic.starts, 0);

    // Present but not loaded: "Loading model...", ready, then the microphone;
    // the call returns only after the load.
    engines->present.insert(parakeet.key());
    // Holding the load leaves beginRecording() suspended half-way, which makes the state between
    // pressing the shortcut and recording visible.
    engines->holdLoads = true;
    auto started = run(manager->beginRecording());
    EXPECT_FALSE(started->done);
    EXPECT_EQ(manager->modelStatus().description(), QStringLiteral("downloading(Loading model...)"));
    // The microphone must not open before the engine is ready, or a load that then fails would
    // leave it recording for nothing.
    EXPECT_EQ(mic.starts, 0);
    engines->releaseLoads();
    settle();
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(started->value);
    EXPECT_TRUE(manager->isRecording());
    EXPECT_EQ(mic.starts, 1);
    EXPECT_EQ(mic.lastDevice, QString()) << "the system default";
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Recording started microphoneSource=default")));

    // Again while recording: true at once, nothing else.
    auto again = run(manager->beginRecording());
    EXPECT_TRUE(again->done && again->value);
    EXPECT_EQ(mic.starts, 1);
}

TEST_F(SpeechManagerTest, ARefusedStartTellsTheUserWhatIsMissingAndWhereToGetIt)
{
    // A speech shortcut pressed when nothing can record must not be silent:
    // each refusal carries a sentence for the user, a start carries none.
    struct Case {
        // The texts in expected are those sent through recordingRefused, in order. A row with
        // several signals, or none for a refusal, would fail.
        const char* what;
        bool present;
        std::optional<QString> unavailable;
        std::optional<QString> loadError;
        std::optional<AudioInputStartError> micFails;
        QStringList expected;
    };
    const Case cases[] = {
        {"no model downloaded", false, {}, {}, {}, {SpeechToTextManager::modelNotDownloadedText}},
        {"no engine library", true, QStringLiteral("the sherpa-onnx library (libsherpa-onnx-c-api.so) is missing"), {}, {},
         {"Speech-to-text is not available: the sherpa-onnx library (libsherpa-onnx-c-api.so) is missing."}},
        {"the model fails to load", true, {}, QStringLiteral("Could not load the speech model: bad file"), {},
         {"Could not load the speech model: bad file"}},
        {"no microphone", true, {}, {}, AudioInputStartError::deviceUnavailable,
         {"Failed to start recording: The selected microphone is unavailable."}},
        {"everything there", true, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMicrophone caseMic;
        // An empty optional lets the microphone start normally.
        caseMic.failWith = c.micFails;
        auto fake = std::make_unique<FakeEngines>();
        if (c.present)
            fake->present.insert(parakeet.key());
        fake->unavailable = c.unavailable;
        if (c.loadError)
            fake->loadErrors.push_back(*c.loadError);
        SpeechToTextManager m(SpeechToTextManager::Dependencies{std::move(fake), caseMic.factory(), std::make_unique<FakeClock>()});
        QStringList refused;
        QObject::connect(&m, &SpeechToTextManager::recordingRefused, [&](const QString& why) { refused << why; });
        auto started = run(m.beginRecording());
        ASSERT_TRUE(started->done);
        // Ties the result to the signal: the start returns true exactly when no refusal is
        // expected, so a caller never gets false without a sentence for the user.
        EXPECT_EQ(started->value, c.expected.isEmpty());
        EXPECT_EQ(refused, c.expected);
    }
    // The missing model's sentence names the place to get one.
    EXPECT_TRUE(SpeechToTextManager::modelNotDownloadedText.contains(
        QStringLiteral("Settings \u2192 General \u2192 Speech to Text")));
    EXPECT_TRUE(SpeechToTextManager::modelNotDownloadedText.contains(QStringLiteral("Download Model")));
}

TEST_F(SpeechManagerTest, AMicrophoneThatFailsToStartSaysWhyAndKeepsTheEngine)
{
    engines->present.insert(parakeet.key());
    manager->setSelectedInputDeviceUID(QStringLiteral("usb-mic-7"));
    // Makes the failure come from the microphone alone: the model is present, so the load before
    // it succeeds and leaves an engine behind.
    mic.failWith = AudioInputStartError::deviceUnavailable;
    auto started = run(manager->beginRecording());
    ASSERT_TRUE(started->done);
    EXPECT_FALSE(started->value);
    EXPECT_EQ(mic.lastDevice, QStringLiteral("usb-mic-7"));
    EXPECT_EQ(manager->modelStatus(),
              STTModelStatus::error(QStringLiteral("Failed to start recording: The selected microphone is unavailable.")));
    EXPECT_FALSE(manager->isRecording());
    EXPECT_TRUE(manager->hasRuntime());
    EXPECT_EQ(clock->armed(), 0) << "no idle unload after a failed start";

    // The engine from the failed attempt is still loaded, so this start needs no load and sends no
    // "ready". That is why the error status is still there at the end.
    mic.failWith.reset();
    startRecording();
    EXPECT_TRUE(log.contains(QStringLiteral("microphoneSource=custom")));
    EXPECT_EQ(manager->modelStatus().kind, STTModelStatus::Kind::error) << "the old text stays until a load replaces it";
}

TEST_F(SpeechManagerTest, ARecordingIsTranscribedAt16kHzWithItsDurationAndLevel)
{
    startRecording();
    QList<float> levels;
    QObject::connect(manager.get(), &SpeechToTextManager::audioLevelChanged, [&] { levels << manager->audioLevel(); });
    // Two seconds at 48 kHz in 100 ms buffers: a quiet part, then loud.
    for (int i = 0; i < 20; ++i)
        mic.deliver(tone(4800, i < 10 ? 0.01f : 0.2f), 48000);
    // 20 buffers of 4800 samples make 96000 samples, or 2 s at 48 kHz.
    drainEvents();
    ASSERT_FALSE(levels.isEmpty());
    // The level is not the raw amplitude: 0.01 shows as 0.2 and 0.2 shows as 1.0, which fits a
    // gain of 20 capped at 1 (0.2 * 20 would be 4).
    EXPECT_NEAR(levels.first(), 0.2f, 1e-4);
    EXPECT_FLOAT_EQ(manager->audioLevel(), 1.0f);

    // Scripted before stop(), which expects the answer to be ready. The stray spaces and the
    // newline check that runs of whitespace become one space and the ends are trimmed.
    engines->last()->script.push_back(text(QStringLiteral("  open the\n pod bay   doors ")));
    const std::optional<TranscriptionResult> result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, QStringLiteral("open the pod bay doors"));
    // The duration comes from the recorded rate, 96000 / 48000, while the engine gets 96000 / 3 =
    // 32000 samples for the same 2 s.
    EXPECT_DOUBLE_EQ(result->duration, 2.0);
    // The level drops to zero after a stop, so a meter doesn't freeze at the last loud value.
    EXPECT_EQ(manager->audioLevel(), 0.0f);
    ASSERT_EQ(engines->last()->received.size(), 1u);
    EXPECT_EQ(engines->last()->received[0].size(), 32000u) << "resampled to 16 kHz";
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcribing 96000 samples (2s), peak amplitude: 0.2")));
    // "open the pod bay doors" has 22 characters, spaces included, so the log counts the cleaned
    // text and not the engine's raw answer.
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcript ready characters=22 words=5")));
    EXPECT_FALSE(log.contains(QStringLiteral("pod bay"))) << "the transcript itself is never logged";
}

TEST_F(SpeechManagerTest, ARecordingKeepsItsFirstFiveMinutesTimedAtTheLastRate)
{
    startRecording();
    // 301 s at 16 kHz: the last second is dropped.
    for (int i = 0; i < 301; ++i)
        mic.deliver(tone(16000), 16000);
    // More answers than pieces are expected, so the test doesn't depend on how the recording is
    // cut. Only the duration matters here.
    engines->last()->script.assign(20, text(QStringLiteral("words")));
    std::optional<TranscriptionResult> result = stop();
    ASSERT_TRUE(result);
    // 300 s at 16 kHz is 4800000 samples. It is the end of the recording that is lost, not its
    // beginning.
    EXPECT_DOUBLE_EQ(result->duration, 300.0);

    // A device whose rate changes mid-way: everything is timed at the last
    // chunk's rate.
    startRecording();
    mic.deliver(tone(16000), 16000);
    mic.deliver(tone(32000), 32000);
    // assign() replaces answers the first recording may have left over in the same engine.
    engines->last()->script.assign(5, text(QStringLiteral("words")));
    result = stop();
    ASSERT_TRUE(result);
    // The sound lasted 1 s + 1 s, but 16000 + 32000 samples at the last rate of 32000 give 1.5 s.
    // The expected value records this rule.
    EXPECT_DOUBLE_EQ(result->duration, 48000.0 / 32000.0);
}

TEST_F(SpeechManagerTest, StoppingWithoutAUsableRecordingGivesNothing)
{
    // Not recording: nothing, and nothing logged.
    EXPECT_FALSE(stop());
    EXPECT_TRUE(log.lines().isEmpty());

    // Recording, but no chunk came.
    startRecording();
    // No answer is scripted: without samples the engine isn't asked, and the stop ends at once.
    // The "true" in the log line says that a runtime was there.
    EXPECT_FALSE(stop());
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] No samples recorded (0) or no runtime (true)")));

    // Blank answers.
    for (const QString& blank : {QStringLiteral("  "), QStringLiteral("[BLANK_AUDIO]")}) {
        // Each blank answer needs its own recording, as a stop ends the current one. Both
        // whitespace and the blank-audio marker count as no transcript.
        startRecording();
        mic.deliver(tone(1600), 16000);
        engines->last()->script.push_back(text(blank));
        EXPECT_FALSE(stop());
    }
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Ignoring blank transcript response")));
    // Three recordings were started above, and one load served them all.
    EXPECT_EQ(engines->loads.size(), 1) << "the engine stays loaded between recordings";
}

TEST_F(SpeechManagerTest, AnEngineThatReportsNoModelIsReloadedAndRetriedOnce)
{
    startRecording();
    mic.deliver(tone(1600), 16000);
    // The flag stays false here, so the retry must be triggered by the wording of the error.
    engines->last()->script.push_back(failure(QStringLiteral("Engine NotInitialized")));
    // The reloaded engine answers.
    engines->holdLoads = true;
    auto stopped = run(manager->stopRecordingAndTranscribe());
    ASSERT_TRUE(engines->loadWaiting());
    engines->holdLoads = false;
    engines->releaseLoads();
    settle();
    // The new runtime has no script yet: answer it now.
    ASSERT_EQ(engines->runtimes.size(), 2u);
    ASSERT_TRUE(engines->last()->isWaiting());
    engines->last()->answer(text(QStringLiteral("second try")));
    settle();
    ASSERT_TRUE(stopped->done);
    ASSERT_TRUE(stopped->value);
    EXPECT_EQ(stopped->value->text, QStringLiteral("second try"));
    // The same recording went to the new engine, once; the user doesn't have to speak again.
    EXPECT_EQ(engines->last()->received.size(), 1u);
    EXPECT_TRUE(log.contains(QStringLiteral("reloading model and retrying once")));

    // Twice in a row: one retry only, then nothing.
    startRecording();
    mic.deliver(tone(1600), 16000);
    // The reverse of the first case: the text says nothing, so only the flag can trigger the
    // reload.
    engines->last()->script.push_back(failure(QStringLiteral("x"), true));
    const std::size_t before = engines->runtimes.size();
    auto twice = run(manager->stopRecordingAndTranscribe());
    ASSERT_EQ(engines->runtimes.size(), before + 1);
    // Lower case this time, and again without the flag. It would count as a missing model, but the
    // one retry has been used.
    engines->last()->answer(failure(QStringLiteral("notinitialized again")));
    settle();
    ASSERT_TRUE(twice->done);
    EXPECT_FALSE(twice->value);
    // Still one more runtime than before: the second failure caused no further load, so an engine
    // that keeps failing can't make the manager reload forever.
    EXPECT_EQ(engines->runtimes.size(), before + 1);
}

TEST_F(SpeechManagerTest, AnEngineOverTheTimeLimitIsStoppedAndTheNextRecordingLoadsAFreshOne)
{
    startRecording();
    mic.deliver(tone(16000), 16000);
    // Nothing is scripted, so the engine stays busy and only the fake clock can end the wait.
    auto stopped = run(manager->stopRecordingAndTranscribe());
    EXPECT_TRUE(manager->isTranscribing());
    clock->advance(29s);
    settle();
    EXPECT_FALSE(stopped->done);
    // 29 s + 1 s reaches the limit of 30 s exactly. The check just before shows that it doesn't
    // strike early.
    clock->advance(1s);
    settle();
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->value);
    EXPECT_EQ(engines->runtimes[0]->cancels, 1) << "the engine (its helper) is stopped";
    EXPECT_FALSE(manager->isTranscribing());
    EXPECT_FALSE(manager->hasRuntime()) << "a stopped engine is not kept";
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcription error or timeout: The transcription took longer than 30 seconds")));

    startRecording();
    // The second load is a result of dropping the stopped engine. Keeping it would send the next
    // recording to an engine that no longer works.
    EXPECT_EQ(engines->loads.size(), 2);
    mic.deliver(tone(1600), 16000);
    // Scripted after startRecording(), because last() is the fresh runtime only once the load has
    // run.
    engines->last()->script.push_back(text(QStringLiteral("fine again")));
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, QStringLiteral("fine again"));
}

TEST_F(SpeechManagerTest, LongRecordingsGoToTheEngineInPiecesCutAtPauses)
{
    // The window is counted in samples: 160000, which is 10 s at 16 kHz.
    engines->window = 16000 * 10;
    startRecording();
    const std::vector<float> all = soundWithTwoPauses();
    mic.deliver(all, 16000);
    // One answer per piece, in order. The spaces around "two" check that the joined text still has
    // single spaces.
    engines->last()->script = {text(QStringLiteral("one")), text(QStringLiteral(" two ")), text(QStringLiteral("three"))};
    const auto result = stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, QStringLiteral("one two three"));
    const auto& pieces = engines->last()->received;
    ASSERT_EQ(pieces.size(), 3u);
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), engines->window);
        total += piece.size();
    }
    // With the size limit per piece above, this shows that the pieces cover the whole recording
    // without dropping or repeating samples.
    EXPECT_EQ(total, all.size()) << "nothing after the window is lost";
    // 8.15 s is the middle of the first pause, 8.0 to 8.3 s. The tolerance allows a cut slightly
    // outside it, but not one forced at the 10 s window.
    EXPECT_NEAR(double(pieces[0].size()) / 16000, 8.15, 0.2);
}

TEST_F(SpeechManagerTest, TheTimeLimitHoldsForTheWholeRecordingNotForEachPiece)
{
    engines->window = 16000 * 10;
    startRecording();
    mic.deliver(soundWithTwoPauses(), 16000); // three pieces
    auto stopped = run(manager->stopRecordingAndTranscribe());
    // Kept by the test itself, so the engine can still be examined after the time limit makes the
    // manager let go of it.
    const std::shared_ptr<FakeRuntime> engine = engines->last();

    // Each piece alone stays well inside the limit; together they don't.
    clock->advance(20s);
    ASSERT_TRUE(engine->isWaiting());
    engine->answer(text(QStringLiteral("one")));
    settle();
    clock->advance(9s);
    ASSERT_TRUE(engine->isWaiting());
    engine->answer(text(QStringLiteral("two")));
    settle();
    ASSERT_EQ(engine->received.size(), 3u);
    EXPECT_FALSE(stopped->done);
    clock->advance(1s);
    settle();
    ASSERT_TRUE(stopped->done) << "the third piece ran past the recording's 30 s";
    EXPECT_FALSE(stopped->value);
    EXPECT_EQ(engine->cancels, 1);
    EXPECT_FALSE(manager->isTranscribing());
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcription error or timeout: The transcription took longer than 30 seconds")));
}

TEST_F(SpeechManagerTest, TheEngineIsUnloadedAfterFifteenIdleMinutes)
{
    startRecording();
    mic.deliver(tone(1600), 16000);
    engines->last()->script.push_back(text(QStringLiteral("hi")));
    ASSERT_TRUE(stop());
    // 899 s + 1 s is 900 s, or 15 minutes, counted from the end of the transcription. The clock
    // did not move before that.
    clock->advance(899s);
    settle();
    EXPECT_TRUE(manager->hasRuntime());
    clock->advance(1s);
    settle();
    EXPECT_FALSE(manager->hasRuntime());
    // Unloading frees memory only. The files are still on disk, so the status stays "ready"
    // although no runtime is loaded.
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::ready());
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Runtime unloaded from memory after idle delay")));

    // A new start reloads under "Loading model..." and cancels no timer
    // that a recording would need.
    statuses.clear();
    startRecording();
    EXPECT_EQ(statuses, (QStringList{"downloading(Loading model...)", "ready"}));
    EXPECT_EQ(clock->armed(), 0) << "no unload is armed while recording";
}

TEST_F(SpeechManagerTest, AStopDuringTheStartsLoadGivesNothingAndTheStartStillRecords)
{
    engines->present.insert(parakeet.key());
    engines->holdLoads = true;
    auto started = run(manager->beginRecording());
    // This stop must neither wait for the load nor cancel the start that is suspended on it.
    EXPECT_FALSE(stop()) << "not recording yet";
    engines->releaseLoads();
    settle();
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(started->value);
    EXPECT_TRUE(manager->isRecording());
}

TEST_F(SpeechManagerTest, ALoadThatEndsAfterTheUserChoseAnotherModelIsDiscarded)
{
    engines->present = {parakeet.key(), whisperTiny.key()};
    engines->holdLoads = true;
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, true);
    // Makes sure the load is really under way; otherwise the change of model below would have
    // nothing to overtake.
    ASSERT_TRUE(engines->loadWaiting());
    // The user picks Whisper with autoload off while Parakeet still loads.
    manager->configure(SpeechToTextModel::whisper, WhisperModelVariant::tiny, false);
    // With autoload off, "ready" means that the files are there, not that an engine is loaded.
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::ready()) << "Whisper's files are present";
    engines->holdLoads = false;
    // Parakeet's load now succeeds, but its selection is outdated. The result has to be compared
    // with the selection after the wait, not only before it.
    engines->releaseLoads();
    settle();
    EXPECT_FALSE(manager->hasRuntime()) << "the Parakeet engine is never installed under Whisper";
    EXPECT_TRUE(log.contains(QStringLiteral("Discarding a model load for an earlier selection")));

    // The next recording loads Whisper itself.
    auto started = run(manager->beginRecording());
    ASSERT_TRUE(started->done && started->value);
    EXPECT_EQ(engines->loads.last().key(), whisperTiny.key());
}

TEST_F(SpeechManagerTest, RemovingTheModelStopsEverythingButNeverPullsFilesFromARunningTranscription)
{
    // During a recording: stops the microphone, clears the flags, deletes
    // the folder, not downloaded; a later stop gives nothing.
    startRecording();
    const QString folder = engines->modelDirectory(parakeet);
    // Creates an empty file. The temporary QFile closes it again at the end of the statement.
    QFile(folder + QStringLiteral("/encoder.onnx")).open(QIODevice::WriteOnly);
    manager->removeModel();
    EXPECT_FALSE(manager->isRecording());
    EXPECT_FALSE(mic.handler) << "the microphone stopped";
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::notDownloaded());
    EXPECT_FALSE(stop());

    // During a transcription: the engine finishes its work with its files;
    // they go when it is done.
    startRecording();
    // A pointer of its own, because last() moves on to the next engine while this one is still
    // answering.
    const std::shared_ptr<FakeRuntime> busy = engines->last();
    // The first removal deleted the folder, and startRecording() only marks the model as present
    // in the fake, so folder and file are made again.
    QDir().mkpath(folder);
    QFile(folder + QStringLiteral("/encoder.onnx")).open(QIODevice::WriteOnly);
    mic.deliver(tone(1600), 16000);
    auto stopped = run(manager->stopRecordingAndTranscribe());
    ASSERT_TRUE(busy->isWaiting());
    manager->removeModel();
    // The manager gives up the engine at once, yet the transcription under way holds on to it
    // until it has its answer.
    EXPECT_FALSE(manager->hasRuntime());
    EXPECT_FALSE(manager->isTranscribing()) << "the removal clears both flags";
    EXPECT_TRUE(busy->isUsable()) << "the running engine is not stopped";
    EXPECT_TRUE(QFileInfo::exists(folder)) << "its files stay while it works";

    // The model is downloaded again and a new recording is transcribed while
    // the old engine still works: the old one ending leaves the new one's
    // flag (and the new files) alone.
    auto downloaded = runVoid(manager->downloadModel());
    settle();
    ASSERT_TRUE(downloaded->done);
    startRecording();
    const std::shared_ptr<FakeRuntime> fresh = engines->last();
    // Without a new load last() would still return the busy engine, and the checks below on two
    // separate engines would prove nothing.
    ASSERT_NE(fresh, busy);
    mic.deliver(tone(1600), 16000);
    auto again = run(manager->stopRecordingAndTranscribe());
    ASSERT_TRUE(fresh->isWaiting());
    EXPECT_TRUE(manager->isTranscribing());
    // The old engine ends while the new one works. Its clean-up may touch only its own
    // transcription, not a flag that now belongs to another one.
    busy->answer(text(QStringLiteral("last words")));
    settle();
    ASSERT_TRUE(stopped->done);
    ASSERT_TRUE(stopped->value);
    EXPECT_EQ(stopped->value->text, QStringLiteral("last words"));
    EXPECT_TRUE(manager->isTranscribing()) << "the new transcription is still under way";
    fresh->answer(text(QStringLiteral("new words")));
    settle();
    ASSERT_TRUE(again->done);
    EXPECT_FALSE(manager->isTranscribing());
    // The removal that waited for the old engine must not run after a new download, as both use
    // the same folder.
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/encoder.onnx"))) << "the new files were taken";

    // Removed during a transcription, the files go once it has ended.
    startRecording();
    const std::shared_ptr<FakeRuntime> third = engines->last();
    mic.deliver(tone(1600), 16000);
    auto last = run(manager->stopRecordingAndTranscribe());
    ASSERT_TRUE(third->isWaiting());
    manager->removeModel();
    EXPECT_FALSE(manager->isTranscribing());
    EXPECT_TRUE(QFileInfo::exists(folder));
    // No download came in between this time, so the end of the transcription carries out the
    // postponed removal.
    third->answer(text(QStringLiteral("done")));
    settle();
    ASSERT_TRUE(last->done);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "removed once the transcription ended";
}

TEST_F(SpeechManagerTest, DownloadingShowsEachStepAndProgressOfTheCurrentSelectionOnly)
{
    manager->configure(SpeechToTextModel::whisper, WhisperModelVariant::tiny, false);
    statuses.clear();
    engines->holdDownloads = true;
    // The download stays held, so progress can be reported by hand. Of the steps expected below,
    // only 50% comes from this test directly.
    auto download = runVoid(manager->downloadModel());
    engines->lastProgress(0.5);
    settle();
    engines->releaseDownloads();
    settle();
    ASSERT_TRUE(download->done);
    EXPECT_EQ(statuses, (QStringList{"downloading(Downloading model...)", "downloading(Downloading Whisper Tiny...)",
                                     "downloading(Downloading Whisper Tiny 25%)",
                                     "downloading(Downloading Whisper Tiny 50%)",
                                     "downloading(Downloading Whisper Tiny 99%)", "downloading(Initializing Whisper...)",
                                     "ready"}));
    // Autoload was off when the model was selected, but a finished download loads the engine
    // anyway.
    EXPECT_TRUE(manager->hasRuntime());

    // Parakeet: its own texts; a failure shows its description.
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, false);
    statuses.clear();
    // Without the hold the failing download ends within run(), so no release is needed.
    engines->holdDownloads = false;
    engines->downloadError = QStringLiteral("The speech model download was incomplete.");
    auto failed = runVoid(manager->downloadModel());
    ASSERT_TRUE(failed->done);
    EXPECT_EQ(statuses, (QStringList{"downloading(Downloading model...)",
                                     "downloading(Downloading Parakeet from HuggingFace...)",
                                     "downloading(Downloading Parakeet 25%)",
                                     "error(The speech model download was incomplete.)"}));

    // A download of the previous selection reports nothing under the new one.
    engines->downloadError.reset();
    engines->holdDownloads = true;
    auto old = runVoid(manager->downloadModel());
    manager->configure(SpeechToTextModel::qwen3ASR, WhisperModelVariant::tiny, false);
    // Cleared after configure(), so that only texts coming from the old download could appear in
    // the list.
    statuses.clear();
    engines->lastProgress(0.75);
    settle();
    engines->releaseDownloads();
    settle();
    ASSERT_TRUE(old->done);
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join(QStringLiteral(" | ")).toStdString();
    // The old download ended without loading its engine, which would be Parakeet's under a Qwen
    // selection.
    EXPECT_FALSE(manager->hasRuntime());
}

TEST_F(SpeechManagerTest, WithoutAnEngineLibraryNothingStartsAndTheStatusSaysWhy)
{
    engines->present.insert(parakeet.key());
    engines->unavailable = QStringLiteral("the speech helper kelm-speech is missing");
    // The status puts a fixed opening before the engines' reason and a full stop after it.
    // Recording and downloading must give the same text.
    const QString expected = QStringLiteral("Speech-to-text is not available: the speech helper kelm-speech is missing.");
    auto started = run(manager->beginRecording());
    ASSERT_TRUE(started->done);
    EXPECT_FALSE(started->value);
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::error(expected));
    EXPECT_EQ(mic.starts, 0);
    auto download = runVoid(manager->downloadModel());
    ASSERT_TRUE(download->done);
    EXPECT_EQ(manager->modelStatus(), STTModelStatus::error(expected));
    // The model is on disk, so only the missing helper keeps the load from being tried.
    EXPECT_TRUE(engines->loads.isEmpty());
}

TEST_F(SpeechManagerTest, ModelSizeOnDisk)
{
    manager->configure(SpeechToTextModel::whisper, WhisperModelVariant::base, false);
    EXPECT_FALSE(manager->modelSizeOnDisk()) << "an empty folder has no size to show";
    // The path comes from the current selection, so the file lands in the folder whose size the
    // manager measures.
    QFile file(engines->modelDirectory(manager->selection()) + QStringLiteral("/model.onnx"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3'000'000, 'm'));
    // Closing writes out buffered data; before that the size on disk could be too small.
    file.close();
    const std::optional<QString> size = manager->modelSizeOnDisk();
    ASSERT_TRUE(size);
    // Checks only the unit, as 3000000 bytes reads as 3 or about 2.9 depending on whether a
    // megabyte is counted in thousands or in 1024s.
    EXPECT_TRUE(size->contains(QStringLiteral("MB"))) << size->toStdString();
}
