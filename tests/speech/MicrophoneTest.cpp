// The test session's virtual microphones (PulseAudio pipe sources, see
// scripts/test-session.sh): what is written into a FIFO is what that
// microphone hears; the default one runs at 16 kHz mono, the other at 48 kHz
// stereo.
// espeak-ng's speech goes through Qt Multimedia, the conversion to 16 kHz
// mono and the speech manager; at the end a real engine (pocketsphinx in a
// helper process) recognises it.
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"
#include "VirtualMicrophone.h"

#include "Features/SpeechToText/AudioConversion.h"
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechToTextManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int micRate = 16000; // the default pipe source's format: s16le, mono

QString fifoPath()
{
    return defaultMic().fifo;
}

// Runs the event loop for a set time. A plain sleep would hold up queued signals and coroutines on
// this thread.
void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop until the task is done or the time is up, and tells which. Callers assert on
// the result, so a task that hangs fails its test after 30 s instead of blocking the run.
template <typename T>
bool finish(const std::shared_ptr<TaskResult<T>>& result, int ms = 30000)
{
    QElapsedTimer waited;
    waited.start();
    while (!result->done && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return result->done;
}

// Where the sound is: the first and last sample louder than a whisper.
std::pair<std::size_t, std::size_t> soundSpan(const std::vector<float>& samples)
{
    // With no loud sample, first stays at the size and last at 0, so callers can detect silence by
    // first not being below last. The threshold of 0.02 is about 655 on the 16-bit scale.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.02f) {
            first = std::min(first, i);
            last = i;
        }
    }
    return {first, last};
}

// Covers from up to but not including to, and gives 0 for an empty range instead of dividing by
// zero.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

class MicrophoneTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests can count on a FIFO for
    // the default microphone.
    void SetUp() override
    {
        if (fifoPath().isEmpty())
            GTEST_SKIP() << "needs the test session's virtual microphone (scripts/test-session.sh)";
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(MicrophoneTest, TheVirtualMicrophoneIsListedAndAnUnknownOneIsRefused)
{
    const QList<AudioInputDevice> devices = listAudioInputDevices();
    const auto mic = std::find_if(devices.begin(), devices.end(),
                                  [](const AudioInputDevice& d) { return d.uid.contains(QStringLiteral("kelm_mic")); });
    ASSERT_NE(mic, devices.end());
    EXPECT_TRUE(isKnownAudioInputDevice(mic->uid));
    EXPECT_FALSE(isKnownAudioInputDevice(mic->uid.toUpper())) << "ids compare exactly";

    MicrophoneCaptureSession session;
    // The same session is stopped after this refused start and then started again below, so a
    // failed start must leave it usable.
    EXPECT_EQ(session.start(QStringLiteral("no-such-microphone")), MicrophoneCaptureError::deviceUnavailable);
    session.stop();
    // The chosen one records.
    std::atomic<int> chunks{0};
    session.onAudioChunk = [&](const CapturedAudioChunk& chunk) {
        if (!chunk.monoSamples.empty())
            ++chunks;
    };
    ASSERT_EQ(session.start(mic->uid), std::nullopt);
    {
        Speaker speaker(silence(0.5));
    }
    // The event loop runs on for a moment before the stop, so that buffers still on their way can
    // be counted.
    spin(300);
    session.stop();
    EXPECT_GT(chunks.load(), 0);
}

TEST_F(MicrophoneTest, SpokenWordsReachTheEngineAs16kHzMonoWithTheirLengthAndLoudness)
{
    const std::vector<std::int16_t> speech = speak(QStringLiteral("please turn on the kitchen light"), dir);
    // More than 16000 samples means over one second of speech, which also rules out an empty
    // result from the tools.
    ASSERT_GT(speech.size(), std::size_t(micRate)) << "espeak-ng and sox make the speech";
    std::vector<float> spoken(speech.size());
    // Uses the divisor that the 16-bit conversion is tested with, so the loudness of what was
    // spoken and what arrives can be compared directly.
    for (std::size_t i = 0; i < speech.size(); ++i)
        spoken[i] = float(speech[i]) / 32767.0f;
    const auto [spokenFirst, spokenLast] = soundSpan(spoken);
    // Measured between the first and last loud sample, so the silence added around the speech and
    // any delay in capture don't change the length.
    const double spokenSeconds = double(spokenLast - spokenFirst) / micRate;
    const double spokenRms = rms(spoken, spokenFirst, spokenLast);

    const QList<AudioInputDevice> devices = listAudioInputDevices();
    for (const VirtualMic& mic : {defaultMic(), stereoMic()}) {
        SCOPED_TRACE(mic.name.toStdString());
        if (mic.fifo.isEmpty())
            continue;
        // The 16 kHz mono one is the system default; the other is chosen by id.
        std::optional<QString> deviceUID;
        if (mic.rate != micRate) {
            const auto found = std::find_if(devices.begin(), devices.end(), [&](const AudioInputDevice& d) {
                // A monitor source can carry the microphone's name in its id as well, so those ids
                // are passed over.
                return d.uid.contains(mic.name) && !d.uid.contains(QStringLiteral("monitor"));
            });
            ASSERT_NE(found, devices.end());
            deviceUID = found->uid;
        }
        auto fake = std::make_unique<FakeEngines>();
        // The manager takes ownership of the engines below. This pointer is only borrowed, to
        // script the answer and read what was received.
        FakeEngines* engines = fake.get();
        // Marks the default selection's model as being on disk, so recording can begin without a
        // download.
        engines->present.insert(SpeechModelSelection{}.key());
        // The engines and the clock are fakes, but the sound comes from the virtual microphone.
        // The clock is never advanced, so no timer started on it fires during the test.
        SpeechToTextManager manager(SpeechToTextManager::Dependencies{std::move(fake), {}, std::make_unique<FakeClock>()});
        manager.setSelectedInputDeviceUID(deviceUID);
        float loudest = 0;
        QObject::connect(&manager, &SpeechToTextManager::audioLevelChanged,
                         [&] { loudest = std::max(loudest, manager.audioLevel()); });

        auto started = run(manager.beginRecording());
        ASSERT_TRUE(finish(started));
        ASSERT_TRUE(started->value) << manager.modelStatus().description().toStdString();
        // The sentence is spoken again in the other microphone's own rate and channel count,
        // because the FIFO takes raw samples and a mismatch would change speed and pitch.
        const std::vector<std::int16_t> voice = mic.rate == micRate ? speech : speak(QStringLiteral("please turn on the kitchen light"), dir, mic.rate, mic.channels);
        // Silence before and after keeps the words away from the start and the stop of the
        // recording, where samples might be cut off.
        std::vector<std::int16_t> heard = silence(0.4, mic.rate, mic.channels);
        heard.insert(heard.end(), voice.begin(), voice.end());
        const std::vector<std::int16_t> tail = silence(0.6, mic.rate, mic.channels);
        heard.insert(heard.end(), tail.begin(), tail.end());
        {
            Speaker speaker(heard, mic);
        }
        spin(500);
        // With an answer queued, transcribe() returns it at once. Without one it would wait on its
        // gate and the stop below would run into the timeout. The runtime has to exist by now,
        // since last() gives null until one was made.
        engines->last()->script.push_back(SpeechEngineOutcome{QStringLiteral("heard"), {}, false});
        auto stopped = run(manager.stopRecordingAndTranscribe());
        ASSERT_TRUE(finish(stopped));
        ASSERT_TRUE(stopped->value);

        // The recording is far shorter than the fake's window of 29 s, so it must arrive in a
        // single call.
        ASSERT_EQ(engines->last()->received.size(), 1u);
        const std::vector<float>& got = engines->last()->received[0];
        const auto [first, last] = soundSpan(got);
        ASSERT_LT(first, last) << "the speech arrived";
        // The same length of speech (so the rate is right), within 40 ms.
        const double gotSeconds = double(last - first) / AudioConversion::engineSampleRate;
        // Catches a wrong rate: 48 kHz samples passed on as 16 kHz would make the speech three
        // times as long. The 40 ms allowed are 640 samples.
        EXPECT_NEAR(gotSeconds, spokenSeconds, 0.04);
        // As loud as spoken, within a fifth.
        const double gotRms = rms(got, first, last);
        EXPECT_NEAR(gotRms / spokenRms, 1.0, 0.2) << spokenRms << " vs " << gotRms;
        // Only a lower bound, since the duration takes in the silence around the words too.
        EXPECT_GE(stopped->value->duration, spokenSeconds);
        EXPECT_GT(loudest, 0.5f) << "the level meter moved";
    }
}

TEST_F(MicrophoneTest, ASpokenRequestIsRecognisedEndToEndThroughADownloadedModelInPieces)
{
    // Two sentences with a pause between; the engine's window is shorter
    // than both together, so the recording goes to it in two pieces.
    std::vector<std::int16_t> heard = silence(0.4);
    for (const QString& sentence : {QStringLiteral("please turn on the kitchen light"), QStringLiteral("open the pod bay doors")}) {
        const std::vector<std::int16_t> speech = speak(sentence, dir);
        ASSERT_FALSE(speech.empty());
        heard.insert(heard.end(), speech.begin(), speech.end());
        // One second of quiet follows each sentence, which gives the splitting a pause to cut in.
        const std::vector<std::int16_t> pause = silence(1.0);
        heard.insert(heard.end(), pause.begin(), pause.end());
    }

    // The model comes from a loopback server like any download.
    ModelServer server;
    ASSERT_TRUE(server.listen());
    SpeechModelCatalogue catalogue = SpeechModelCatalogue::builtIn();
    catalogue.baseUrl = server.baseUrl();
    SpeechModelSpec& spec = catalogue.specs.at(QStringLiteral("parakeet_tdt_v3"));
    // Four seconds are 64,000 samples at the engine's rate. The catalogue has to be changed before
    // it is handed to the backend below, and the served archive is built from this same entry, so
    // the two agree.
    spec.windowSeconds = 4;
    server.serve(spec.archiveName + QStringLiteral(".tar.bz2"), {ModelArchives::tarBz2(ModelArchives::modelEntries(spec))});
    QTemporaryDir data;
    SpeechHelperLocation helper{QStringLiteral(TEST_SPEECH_HELPER),
                                {QStringLiteral("--mode"), QStringLiteral("pocketsphinx"), QStringLiteral("--model"),
                                 QStringLiteral(POCKETSPHINX_MODEL), QStringLiteral("--grammar"), QStringLiteral(WORDS_GRAMMAR)},
                                {}};
    SpeechToTextManager manager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(SpeechModelFiles(data.path(), catalogue), helper), {}, {}});
    // Installed before the first call on the manager, so that its log lines can be shown if the
    // transcription fails.
    LogCatcher log;
    manager.configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, false);
    // The data folder is new and empty, so the model can only become ready through the download
    // that follows.
    ASSERT_EQ(manager.modelStatus(), STTModelStatus::notDownloaded());
    auto download = runVoid(manager.downloadModel());
    ASSERT_TRUE(finish(download));
    ASSERT_EQ(manager.modelStatus(), STTModelStatus::ready()) << manager.modelStatus().description().toStdString();

    auto started = run(manager.beginRecording());
    ASSERT_TRUE(finish(started));
    ASSERT_TRUE(started->value);
    {
        Speaker speaker(heard);
    }
    spin(500);
    auto stopped = run(manager.stopRecordingAndTranscribe());
    ASSERT_TRUE(finish(stopped));
    ASSERT_TRUE(stopped->value) << log.lines().join(QLatin1Char('\n')).toStdString();
    const QString text = stopped->value->text;

    // Recognisers err; the words are checked loosely: most of each
    // sentence's words, in the two pieces' order.
    const QStringList words = text.split(QLatin1Char(' '));
    // Counts how many expected words occur as whole words between spaces, each at most once
    // however often it was heard. "lights" would not count as "light".
    auto count = [&](const QStringList& expected) {
        int found = 0;
        for (const QString& w : expected)
            found += words.contains(w) ? 1 : 0;
        return found;
    };
    EXPECT_GE(count({QStringLiteral("please"), QStringLiteral("turn"), QStringLiteral("on"), QStringLiteral("kitchen"),
                     QStringLiteral("light")}), 3)
        << text.toStdString();
    // One word out of four is enough to show that the second sentence was recognised too.
    EXPECT_GE(count({QStringLiteral("open"), QStringLiteral("pod"), QStringLiteral("bay"), QStringLiteral("doors")}), 1)
        << text.toStdString();
    // The order is compared only when both words were heard. indexOf gives -1 for a missing word,
    // which would make the comparison pass or fail for the wrong reason.
    if (text.contains(QStringLiteral("kitchen")) && text.contains(QStringLiteral("pod"))) {
        EXPECT_LT(text.indexOf(QStringLiteral("kitchen")), text.indexOf(QStringLiteral("pod"))) << "the pieces in order";
    }
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcript ready")));
    std::printf("recognised: %s\n", qPrintable(text));
}
