// The speech helper as a real child process: the sherpa-onnx library with
// its version check, libraries that are missing, broken or of another
// version, bad model files, and helpers that die or hang in the middle of a
// transcription.
#include "FakeSpeech.h"

#include "Features/SpeechToText/SpeechEngines.h"
#include "Features/SpeechToText/SpeechHelperProcess.h"
#include "Features/SpeechToText/SpeechToTextManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

namespace {

const SpeechModelSelection parakeet{SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny};

// Runs the event loop until the task is done or the time is up, and returns which. A time-out is
// no failure by itself: one test uses a short limit to show that a request is still waiting.
template <typename T>
bool finish(const std::shared_ptr<TaskResult<T>>& result, int ms = 20000)
{
    QElapsedTimer waited;
    waited.start();
    while (!result->done && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return result->done;
}

// Looks in /proc, so it works on Linux only. A process that has exited keeps its entry there until
// its parent collects it, so "gone" means ended and collected. A pid of 0 or less is never gone,
// which keeps a helper that didn't start from passing.
bool processGone(qint64 pid)
{
    return pid > 0 && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Model files in place, with their manifest, holding whatever `content` is.
void installFakeModel(const SpeechModelFiles& files, const SpeechModelSelection& selection, const QByteArray& content)
{
    const QString folder = files.modelDirectory(selection);
    const SpeechModelSpec* spec = files.catalogue().spec(selection);
    for (const QString& file : spec->files) {
        // A spec may name files in subfolders, such as tokenizer/vocab.json, so the folder is made
        // for each file.
        QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + file).path());
        QFile f(folder + QLatin1Char('/') + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Comes last, when each file has been written and closed.
    ASSERT_TRUE(SpeechModelFiles::writeManifest(folder, spec->files));
}

// The real helper program. Without a folder it gets no arguments and the library is expected
// beside the program; with one, the same folder goes both to the helper and into the path that the
// backend checks before it starts anything.
SpeechHelperLocation sherpaHelper(const QString& libraryDir = {})
{
    SpeechHelperLocation location;
    location.program = QStringLiteral(KELM_SPEECH_HELPER);
    if (!libraryDir.isEmpty())
        location.arguments = {QStringLiteral("--library-dir"), libraryDir};
    location.requiredLibrary = (libraryDir.isEmpty() ? QFileInfo(location.program).path() : libraryDir)
                               + QStringLiteral("/libsherpa-onnx-c-api.so");
    return location;
}

SpeechHelperLocation testHelper(const QStringList& arguments)
{
    return SpeechHelperLocation{QStringLiteral(TEST_SPEECH_HELPER), arguments, {}};
}

// Starts the helper and returns its first reply, which tells whether it can serve. The other
// requests in these tests come after this greeting.
SpeechHelperProcess::Reply greet(SpeechHelperProcess& helper, const QString& program, const QStringList& arguments)
{
    auto hello = run(helper.start(program, arguments));
    EXPECT_TRUE(finish(hello));
    return hello->value;
}

} // namespace

#if KELM_HAVE_SHERPA_ONNX
TEST(SpeechHelper, LoadsTheSherpaOnnxLibraryAndChecksItsVersion)
{
    SpeechHelperProcess helper;
    const SpeechHelperProcess::Reply hello = greet(helper, QStringLiteral(KELM_SPEECH_HELPER), {});
    ASSERT_TRUE(hello.ok) << hello.error.toStdString();
    // An exact match: moving to another library release means changing this line and the messages
    // expected further down.
    EXPECT_EQ(SpeechWire::field(hello.fields, "version"), "1.13.4");

    // Nothing loaded yet: the engine says so in the words the manager's
    // recovery looks for.
    auto early = run(helper.transcribe(std::vector<float>(1600, 0.0f)));
    ASSERT_TRUE(finish(early));
    EXPECT_FALSE(early->value.ok);
    EXPECT_EQ(SpeechWire::field(early->value.fields, "not_initialized"), "1");
    EXPECT_TRUE(early->value.error.toLower().contains(QStringLiteral("notinitialized")));

    // Model files that are no models: refused with a reason, the helper lives.
    QTemporaryDir models;
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
        QFile f(models.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is not an onnx model\n");
    }
    auto load = run(helper.load({{"engine", "nemo_transducer"},
                                 {"encoder", models.filePath(QStringLiteral("encoder.onnx")).toStdString()},
                                 {"decoder", models.filePath(QStringLiteral("decoder.onnx")).toStdString()},
                                 {"joiner", models.filePath(QStringLiteral("joiner.onnx")).toStdString()},
                                 {"tokens", models.filePath(QStringLiteral("tokens.txt")).toStdString()}}));
    ASSERT_TRUE(finish(load));
    EXPECT_FALSE(load->value.ok);
    EXPECT_FALSE(load->value.error.isEmpty());
    // The library may refuse the files or take the process down with it. Either way the reply must
    // carry an error; only a helper that hasn't ended is required to be running still.
    if (!load->value.ended) {
        EXPECT_TRUE(helper.isRunning());
    }

    // A file that is not there at all.
    SpeechHelperProcess second;
    // A new helper, because the first may have ended over the bad files.
    ASSERT_TRUE(greet(second, QStringLiteral(KELM_SPEECH_HELPER), {}).ok);
    auto missing = run(second.load({{"engine", "whisper"}, {"encoder", "/nonexistent/encoder.onnx"},
                                    {"decoder", "/nonexistent/decoder.onnx"}, {"tokens", "/nonexistent/tokens.txt"}}));
    ASSERT_TRUE(finish(missing));
    EXPECT_FALSE(missing->value.ok);
    // Only the file's name appears, not its folder, and the encoder is the one named although all
    // three files are missing.
    EXPECT_EQ(missing->value.error, QStringLiteral("the model file for encoder is missing (encoder.onnx)"));
}

// Messages logged while a test runs.
struct LoggedMessages {
    // Static, because Qt's message handler is a plain function and has no object to write to.
    static QStringList& all()
    {
        static QStringList messages;
        return messages;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message) { all().append(message); }
    // Starts from an empty list and keeps the handler it replaces, so that the destructor can put
    // it back for the tests that follow.
    LoggedMessages() { all().clear(); m_previous = qInstallMessageHandler(handler); }
    ~LoggedMessages() { qInstallMessageHandler(m_previous); }
    QtMessageHandler m_previous = nullptr;
};

// Model files of the right names and sizes whose bytes are broken: the
// engine complains quoting them, and the user is told what to do instead.
TEST(SpeechHelper, ACorruptModelGivesAnErrorStatusAndKelmCarriesOn)
{
    QTemporaryDir data;
    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    QByteArray broken("\xff\xfe\x01\x1b[2J\x08garbage \x7f\x9b\n");
    // As 37 is odd, each run of 256 steps gives every byte value once: 0, 37, 74 and so on, with
    // the eighth being 259 % 256 = 3. Control characters and bytes that aren't valid text are
    // therefore sure to be in the file.
    for (int i = 0; i < 4096; ++i)
        broken.append(char((i * 37) % 256));
    installFakeModel(files, parakeet, broken);
    // Declared before the manager, so it is destroyed after it and also catches what the manager
    // logs while shutting down.
    LoggedMessages log;
    FakeMicrophone mic;
    SpeechToTextManager manager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(files, sherpaHelper()), mic.factory(), std::make_unique<FakeClock>()});
    manager.configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, true);
    QElapsedTimer waited;
    waited.start();
    // The status stays at `downloading` while the model loads, so leaving it means that the load
    // was decided one way or the other.
    while (manager.modelStatus().kind == STTModelStatus::Kind::downloading && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(manager.modelStatus().kind, STTModelStatus::Kind::error);
    EXPECT_EQ(manager.modelStatus().text,
              QStringLiteral("The speech model could not be loaded; it may be damaged. Download it again in Settings "
                             "\u2192 General \u2192 Speech to Text."));
    // The engine's own words are in the log, with nothing raw in them.
    const QStringList failures = log.all().filter(QStringLiteral("Speech model load failed"));
    ASSERT_EQ(failures.size(), 1) << log.all().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failures.first().contains(QStringLiteral("engine="))) << failures.first().toStdString();
    for (const QString& message : log.all()) {
        // Refuses the control characters below 0x20 and from 0x7F to 0x9F. A line break counts as
        // well, so each logged message has to stay on one line.
        for (const QChar c : message)
            EXPECT_FALSE(c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) << message.toStdString();
    }
    EXPECT_FALSE(manager.hasRuntime());
    auto start = run(manager.beginRecording());
    ASSERT_TRUE(finish(start));
    EXPECT_FALSE(start->value);
    // The failed model has to stop the recording before the microphone is opened.
    EXPECT_EQ(mic.starts, 0);
}
#endif

TEST(SpeechHelper, WithoutAUsableLibraryTheHelperSaysWhyAndServesNothing)
{
    // No library at all.
    QTemporaryDir empty;
    // Each attempt below gets a helper of its own, since each one needs a fresh process with its
    // own library folder.
    SpeechHelperProcess none;
    const SpeechHelperProcess::Reply noLibrary = greet(none, QStringLiteral(KELM_SPEECH_HELPER),
                                                       {QStringLiteral("--library-dir"), empty.path()});
    EXPECT_FALSE(noLibrary.ok);
    EXPECT_TRUE(noLibrary.error.startsWith(QStringLiteral("the sherpa-onnx library could not be loaded")))
        << noLibrary.error.toStdString();

    // A broken file in its place.
    QFile broken(empty.filePath(QStringLiteral("libsherpa-onnx-c-api.so")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The literal is split because E is a hex digit: written together, "\x7fE" would be read as
    // one longer escape.
    broken.write("\x7f" "ELF and then nothing of use");
    // Closed before the helper starts, so that the bytes are on disk when it tries to load them.
    broken.close();
    SpeechHelperProcess brokenHelper;
    const SpeechHelperProcess::Reply brokenLibrary = greet(brokenHelper, QStringLiteral(KELM_SPEECH_HELPER),
                                                           {QStringLiteral("--library-dir"), empty.path()});
    EXPECT_FALSE(brokenLibrary.ok);
    EXPECT_TRUE(brokenLibrary.error.contains(QStringLiteral("could not be loaded")));

    // Another version: refused before anything else is called.
    SpeechHelperProcess older;
    const SpeechHelperProcess::Reply oldLibrary = greet(older, QStringLiteral(KELM_SPEECH_HELPER),
                                                        {QStringLiteral("--library-dir"), QStringLiteral(FAKE_SHERPA_DIR)});
    EXPECT_FALSE(oldLibrary.ok);
    EXPECT_EQ(oldLibrary.error, QStringLiteral("the sherpa-onnx library is version 1.12.0; Kelm needs 1.13.4"));

    // Through the manager: a status that says speech-to-text is not
    // available and why, and no recording.
    QTemporaryDir data;
    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    // The contents don't matter here, as the library is refused before any model is read. The
    // files only have to count as installed, or the manager would have another reason not to
    // record.
    installFakeModel(files, parakeet, "model");
    FakeMicrophone mic;
    SpeechToTextManager manager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(files, sherpaHelper(QStringLiteral(FAKE_SHERPA_DIR))), mic.factory(),
        std::make_unique<FakeClock>()});
    auto start = run(manager.beginRecording());
    ASSERT_TRUE(finish(start));
    EXPECT_FALSE(start->value);
    // The helper's own sentence comes through whole, with the manager's words before it and a full
    // stop after it.
    EXPECT_EQ(manager.modelStatus(),
              STTModelStatus::error(QStringLiteral("Speech-to-text is not available: the sherpa-onnx library is "
                                                   "version 1.12.0; Kelm needs 1.13.4.")));
    EXPECT_EQ(mic.starts, 0);

    // The library file missing beside the helper is seen without starting it.
    HelperSpeechBackend missing(files, sherpaHelper(empty.path() + QStringLiteral("/nowhere")));
    // The folder itself doesn't exist, and no request is made: the reason comes from looking for
    // the file.
    EXPECT_EQ(missing.unavailableReason(),
              QStringLiteral("the sherpa-onnx library (libsherpa-onnx-c-api.so) is missing"));
    // Here the helper program is what's missing; with requiredLibrary empty, no library can be
    // named in its place.
    HelperSpeechBackend noHelper(files, SpeechHelperLocation{empty.filePath(QStringLiteral("kelm-speech")), {}, {}});
    EXPECT_EQ(noHelper.unavailableReason(), QStringLiteral("the speech helper kelm-speech is missing"));
}

TEST(SpeechHelper, AHelperKilledMidTranscriptionGivesAnErrorAndTheManagerWorksOnAfterwards)
{
    QTemporaryDir data;
    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    installFakeModel(files, parakeet, "model");
    // A file that the helper leaves once it has hung. It tells the test when to strike, and the
    // next helper, started with the same arguments, finds it there and answers.
    const QString marker = data.filePath(QStringLiteral("hung-once"));
    FakeMicrophone mic;
    SpeechToTextManager manager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(
            files, testHelper({QStringLiteral("--mode"), QStringLiteral("hang-once"), QStringLiteral("--marker"), marker})),
        mic.factory(), std::make_unique<FakeClock>()});
    LogCatcher log;

    auto started = run(manager.beginRecording());
    ASSERT_TRUE(finish(started));
    ASSERT_TRUE(started->value) << manager.modelStatus().description().toStdString();
    // Kept now, both to kill this process and to show later that another one took its place.
    const qint64 firstHelper = manager.runtimeProcessId();
    ASSERT_GT(firstHelper, 0);
    mic.deliver(std::vector<float>(8000, 0.1f), 16000);
    auto stopped = run(manager.stopRecordingAndTranscribe());
    QElapsedTimer waited;
    waited.start();
    // Waits until the helper is really at work on the request. Killed any earlier, it might die
    // before the transcription and test something else.
    while (!QFileInfo::exists(marker) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(manager.isTranscribing());
    ASSERT_EQ(::kill(pid_t(firstHelper), SIGKILL), 0);
    ASSERT_TRUE(finish(stopped));
    // The caller gets no transcript instead of waiting on; the reason goes to the log.
    EXPECT_FALSE(stopped->value);
    EXPECT_FALSE(manager.isTranscribing());
    EXPECT_TRUE(log.contains(QStringLiteral("[STT] Transcription error or timeout: The speech engine stopped unexpectedly")))
        << log.lines().join(QLatin1Char('\n')).toStdString();

    // The next recording starts a fresh helper and is transcribed.
    auto again = run(manager.beginRecording());
    ASSERT_TRUE(finish(again));
    ASSERT_TRUE(again->value);
    // A different process id proves that the dead helper was replaced.
    EXPECT_NE(manager.runtimeProcessId(), firstHelper);
    mic.deliver(std::vector<float>(8000, 0.1f), 16000);
    auto second = run(manager.stopRecordingAndTranscribe());
    ASSERT_TRUE(finish(second));
    ASSERT_TRUE(second->value);
    // The helper answers with the number of samples it got: all 8000 delivered, half a second at
    // 16000 a second, and none left over from the recording that failed.
    EXPECT_EQ(second->value->text, QStringLiteral("samples=8000"));
}

TEST(SpeechHelper, StoppingAnEngineEndsItsProcessAndItsWaitingRequest)
{
    // A hung transcription is cut short by cancel(): the time limit's way.
    SpeechHelperProcess helper;
    ASSERT_TRUE(greet(helper, QStringLiteral(TEST_SPEECH_HELPER), {QStringLiteral("--mode"), QStringLiteral("hang")}).ok);
    auto loaded = run(helper.load({{"engine", "test"}}));
    ASSERT_TRUE(finish(loaded));
    ASSERT_TRUE(loaded->value.ok);
    // Read before the kill, while the helper still has a process to name.
    const qint64 pid = helper.processId();
    auto hung = run(helper.transcribe(std::vector<float>(1600, 0.0f)));
    // Has to time out: 300 milliseconds without an answer show that the request is really hanging
    // when kill() comes.
    ASSERT_FALSE(finish(hung, 300));
    helper.kill();
    // The waiting request must still be answered, or whoever awaits it would never go on.
    ASSERT_TRUE(finish(hung));
    EXPECT_TRUE(hung->value.ended);
    EXPECT_EQ(hung->value.error, QStringLiteral("cancelled"));
    QElapsedTimer waited;
    waited.start();
    // The end of a process is noticed through the event loop, so the loop has to run until the
    // entry in /proc disappears.
    while (!processGone(pid) && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(processGone(pid));

    // Unloading (the idle unload here) ends the helper: its memory goes back.
    QTemporaryDir data;
    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    installFakeModel(files, parakeet, "model");
    FakeMicrophone mic;
    auto clock = std::make_unique<FakeClock>();
    // The manager owns the clock from here on; the test keeps this pointer to move time forward.
    FakeClock* time = clock.get();
    SpeechToTextManager manager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(files, testHelper({QStringLiteral("--mode"), QStringLiteral("echo")})),
        mic.factory(), std::move(clock)});
    auto started = run(manager.beginRecording());
    ASSERT_TRUE(finish(started));
    ASSERT_TRUE(started->value);
    const qint64 enginePid = manager.runtimeProcessId();
    mic.deliver(std::vector<float>(1600, 0.1f), 16000);
    auto stopped = run(manager.stopRecordingAndTranscribe());
    ASSERT_TRUE(finish(stopped));
    ASSERT_TRUE(stopped->value);
    // The fake clock hasn't moved yet, so however slow the machine is, the idle limit can't have
    // passed.
    EXPECT_FALSE(processGone(enginePid)) << "kept between recordings";
    // Fifteen minutes at one stroke. The next check follows without waiting, so the process must
    // have ended and been collected by the time advance() returns.
    time->advance(std::chrono::seconds(900));
    EXPECT_TRUE(processGone(enginePid)) << "ended by the idle unload";
}

TEST(SpeechHelper, AHelperThatRefusesToServeOrCannotStartIsNotAvailable)
{
    SpeechHelperProcess refusing;
    const SpeechHelperProcess::Reply refused = greet(refusing, QStringLiteral(TEST_SPEECH_HELPER),
                                                     {QStringLiteral("--mode"), QStringLiteral("refuse")});
    EXPECT_FALSE(refused.ok);
    // This helper does start, and the reason it gives reaches the caller unchanged.
    EXPECT_EQ(refused.error, QStringLiteral("the test engine refuses to serve"));

    SpeechHelperProcess absent;
    // Starting a program that doesn't exist still has to finish with a reply. It is marked as
    // ended, so the caller can tell that there is no process to talk to.
    const SpeechHelperProcess::Reply none = greet(absent, QStringLiteral("/nonexistent/kelm-speech"), {});
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.ended);
}
