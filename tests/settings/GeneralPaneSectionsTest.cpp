// The General pane's "Speech to Text" and "Permissions" sections over a real
// store file: what the pickers show of the stored choices, what a choice
// stores and hands the speech manager, the model's state with its buttons
// (fake engines, and a real download from a loopback server into a real
// speech helper), and the permission rows over checks the test controls.
#include "Core/AppState.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/Settings/General/PermissionsSection.h"
#include "Features/Settings/General/SpeechToTextSection.h"
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechEngines.h"
#include "Features/SpeechToText/SpeechToTextManager.h"

#include "ExecutorTestSupport.h"
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

using executortest::TempStore;
using Kind = STTModelStatus::Kind;

using testsupport::waitUntil;

namespace {

// The picker puts "System Default" in row 0, so these two land in rows 1 and 2: "Blue USB" is
// microphone index 1 and "Built-in" is index 2 in the tests below.
const QList<AudioInputDevice> twoMicrophones{{QStringLiteral("alsa_input.usb-Blue"), QStringLiteral("Blue USB")},
                                             {QStringLiteral("alsa_input.pci-Built"), QStringLiteral("Built-in")}};

// Member order matters: members are destroyed in reverse, so the pane goes first, then the state
// it points at, then the microphone fake and the store that the state was given.
class PaneSections : public ::testing::Test {
protected:
    // The fake made here goes straight into the manager, so `engines` stays null for tests on this
    // fixture. A test that steers the engines uses SpeechSection, which keeps the pointer.
    void SetUp() override { makeState(std::make_unique<FakeEngines>()); }

    // Builds the state around the given backend and connects the pane to it. It may be called
    // again within a test to swap the backend; whatever the pane showed then comes from the new
    // manager.
    void makeState(std::unique_ptr<SpeechEngineBackend> backend)
    {
        // The pane lets go of the old state before that state is destroyed; in the other order it
        // would hold a dangling pointer. On the first call there is no old state and both steps do
        // nothing harmful.
        pane.setAppState(nullptr);
        appState.reset();
        AppState::Services services;
        services.sttManager = new SpeechToTextManager(
            SpeechToTextManager::Dependencies{std::move(backend), mic.factory(), std::make_unique<FakeClock>()});
        // The manager is a raw pointer, so it is also entered in `owned`, which moves into the
        // AppState together with the services.
        services.owned << services.sttManager;
        appState = std::make_unique<AppState>(std::move(services));
        appState->setModelContainer(store.get());
        // Set before the state is attached, so a listing made while attaching already gets the
        // test's microphones. The lambda reads the member at each call, so a later change to
        // `microphones` is seen too.
        pane.setMicrophoneLister([this] { return microphones; });
        pane.setAppState(appState.get());
    }

    FakeEngines* fakeEngines() const { return engines; }

    // Saves a default record with the test's change applied and returns the same values, so a test
    // can compare the store with them later. Called without an argument, the function object is
    // empty and plain defaults are saved.
    AppSettings seed(const std::function<void(AppSettings&)>& change = {})
    {
        AppSettings s = AppSettings::makeDefault();
        if (change)
            change(s);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would
        // not compile in a function that returns one.
        EXPECT_TRUE(store->save(s));
        return s;
    }
    // Reads the record back from the store, not from the pane, so it proves what was really saved.
    // It expects exactly one record; a test that seeds repeatedly has to delete the previous one
    // first.
    AppSettings storedRecord() const
    {
        const QList<AppSettings> all = store->fetchAllSettings();
        EXPECT_EQ(all.size(), 1);
        // With an empty list, value(0) gives a default-constructed record, so a failed count above
        // is reported without also crashing the test.
        return all.value(0);
    }
    SpeechToTextManager* manager() const { return appState->sttManager(); }
    SpeechToTextSection& speech() { return *pane.speech(); }

    TempStore store;
    FakeMicrophone mic;
    // Not owning: the object belongs to the manager's backend, so the pointer is good only until
    // makeState() replaces that state.
    FakeEngines* engines = nullptr;
    QList<AudioInputDevice> microphones = twoMicrophones;
    std::unique_ptr<AppState> appState;
    GeneralSettingsViewModel pane;
};

// Same pane as the base fixture, but with a handle on the fake engines, so tests can hold, fail or
// answer their work.
class SpeechSection : public PaneSections {
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<FakeEngines>();
        // Taken before the move below; afterwards `owned` is empty and would give null.
        engines = owned.get();
        makeState(std::move(owned));
    }
};

// ---- what the pickers show ----

TEST_F(SpeechSection, ThePickersShowTheStoredChoicesOrWhatTheyFallBackOn)
{
    // The first three texts go into the store; the rest is what the pickers must show for them.
    // Indexes are positions in the label lists checked at the end of the test.
    struct Case {
        const char* name;
        QString model, variant, microphone;
        int modelIndex;
        // Separate from the index because hiding the row does not reset it: "parakeet_v2" with
        // "base" stored hides the row, yet variantIndex is still 1.
        bool variantRow;
        int variantIndex;
        int microphoneIndex;
        QString description, variantDescription;
    };
    // Unknown texts fall back per field. "giant" is no known size, so the index is 0 (tiny);
    // "alsa_input.unplugged" is not in the list, so the microphone index is 0, the system default.
    const Case cases[] = {
        {"whisper small on the built-in microphone", QStringLiteral("whisper"), QStringLiteral("small"),
         QStringLiteral("alsa_input.pci-Built"), 0, true, 2, 2,
         QStringLiteral("OpenAI Whisper running locally. Best compatibility, with selectable model sizes."),
         QStringLiteral("Higher accuracy with moderate speed.")},
        {"whisper with an unknown size counts as tiny", QStringLiteral("whisper"), QStringLiteral("giant"),
         QString(), 0, true, 0, 0, QStringLiteral("OpenAI Whisper running locally. Best compatibility, with selectable model sizes."),
         QStringLiteral("Fastest, good for quick notes.")},
        {"an older model name counts as parakeet, no variant row", QStringLiteral("parakeet_v2"),
         QStringLiteral("base"), QString(), 1, false, 1, 0,
         QStringLiteral("Fast on-device transcription. Best for English dictation."), QString()},
        {"an empty model text counts as parakeet", QString(), QStringLiteral("tiny"), QString(), 1, false, 0, 0,
         QStringLiteral("Fast on-device transcription. Best for English dictation."), QString()},
        {"qwen on a microphone that is gone shows the system default", QStringLiteral("qwen3_asr"),
         QStringLiteral("tiny"), QStringLiteral("alsa_input.unplugged"), 2, false, 0, 0,
         QStringLiteral("Multilingual on-device transcription. Larger download and slower load."), QString()},
    };
    // Called once, before the cases are seeded. Each case's values must therefore show up in the
    // section without another appear().
    pane.appear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the store empty before the next seed, so the pane has one record to read and
        // storedRecord() finds exactly one.
        for (const AppSettings& old : store->fetchAllSettings())
            ASSERT_TRUE(store->deleteSettings(old.id));
        const AppSettings seeded = seed([&](AppSettings& s) {
            s.selectedSTTModelRawValue = c.model;
            s.selectedWhisperVariantRawValue = c.variant;
            s.selectedSTTMicrophoneID = c.microphone;
        });
        EXPECT_EQ(speech().modelIndex(), c.modelIndex);
        EXPECT_EQ(speech().showsVariant(), c.variantRow);
        EXPECT_EQ(speech().variantIndex(), c.variantIndex);
        EXPECT_EQ(speech().microphoneIndex(), c.microphoneIndex);
        EXPECT_EQ(speech().modelDescription(), c.description);
        EXPECT_EQ(speech().variantDescription(), c.variantDescription);
        // The title is built from the label in the same row, for example "Whisper (on-device)" for
        // index 0.
        EXPECT_EQ(speech().modelTitle(), speech().modelLabels().value(c.modelIndex) + QStringLiteral(" (on-device)"));
        // Showing never rewrites the stored texts.
        EXPECT_TRUE(storedRecord().hasSameFields(seeded));
    }
    // These lists fix the row order that every index in this test file refers to; reordering a
    // picker would change what chooseModel(2) or chooseVariant(3) means.
    EXPECT_EQ(speech().modelLabels(),
              (QStringList{QStringLiteral("Whisper"), QStringLiteral("Parakeet TDT v3"), QStringLiteral("Qwen3 ASR")}));
    EXPECT_EQ(speech().variantLabels(), (QStringList{QStringLiteral("Tiny (~75 MB)"), QStringLiteral("Base (~142 MB)"),
                                                     QStringLiteral("Small (~466 MB)"),
                                                     QStringLiteral("Large v3 Turbo (~1.5 GB)")}));
    EXPECT_EQ(speech().microphoneLabels(),
              (QStringList{QStringLiteral("System Default"), QStringLiteral("Blue USB"), QStringLiteral("Built-in")}));
}

// ---- what a choice does ----

TEST_F(SpeechSection, AChoiceIsStoredAtOnceAndReconfiguresTheManager)
{
    // "giant" and the unplugged microphone have no row of their own. Seeding them shows that
    // picking a model leaves the other two stored texts as they were.
    seed([](AppSettings& s) {
        s.selectedSTTModelRawValue = QStringLiteral("whisper");
        s.selectedWhisperVariantRawValue = QStringLiteral("giant");
        s.selectedSTTMicrophoneID = QStringLiteral("alsa_input.unplugged");
    });
    pane.appear();

    // A model: stored; the manager gets it with the size in effect (tiny).
    engines->present.insert(SpeechModelSelection{SpeechToTextModel::qwen3ASR, WhisperModelVariant::tiny}.key());
    // Must be set before the choice: the files are present, so choosing starts the load at once,
    // and an unheld load could finish before the busy state is checked.
    engines->holdLoads = true;
    speech().chooseModel(2);
    EXPECT_EQ(storedRecord().selectedSTTModelRawValue, QStringLiteral("qwen3_asr"));
    EXPECT_EQ(storedRecord().selectedWhisperVariantRawValue, QStringLiteral("giant")) << "kept until picked";
    EXPECT_EQ(manager()->selectedModel(), SpeechToTextModel::qwen3ASR);
    EXPECT_EQ(manager()->selectedWhisperVariant(), WhisperModelVariant::tiny);
    // Files present: it loads at once, and the pickers wait for it.
    EXPECT_FALSE(speech().modelPickersEnabled());
    // The status word for loading is the same as for downloading; only the text tells the two
    // apart.
    EXPECT_EQ(speech().status(), QStringLiteral("downloading"));
    EXPECT_EQ(speech().statusText(), QStringLiteral("Loading model..."));
    engines->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return manager()->isModelReady(); }));
    // Releasing let the waiting load through; clearing the flag keeps later loads from being held
    // as well.
    engines->holdLoads = false;
    EXPECT_TRUE(speech().modelPickersEnabled());
    EXPECT_FALSE(speech().showsVariant());

    // Back to Whisper, then a size.
    speech().chooseModel(0);
    EXPECT_TRUE(speech().showsVariant());
    // Row 3 is the large turbo size, stored as "largev3turbo". This is the first pick of a size,
    // so only now is "giant" overwritten.
    speech().chooseVariant(3);
    EXPECT_EQ(storedRecord().selectedWhisperVariantRawValue, QStringLiteral("largev3turbo"));
    EXPECT_EQ(manager()->selectedModel(), SpeechToTextModel::whisper);
    EXPECT_EQ(manager()->selectedWhisperVariant(), WhisperModelVariant::largev3turbo);
    // Only the Qwen key was put in `present`, so the Whisper choice has no files and settles on
    // notDownloaded instead of loading.
    EXPECT_EQ(manager()->modelStatus().kind, Kind::notDownloaded);
    EXPECT_EQ(speech().status(), QStringLiteral("notDownloaded"));

    // A microphone, then the system default again.
    EXPECT_EQ(speech().microphoneIndex(), 0);
    EXPECT_EQ(storedRecord().selectedSTTMicrophoneID, QStringLiteral("alsa_input.unplugged")) << "kept until picked";
    speech().chooseMicrophone(1);
    EXPECT_EQ(storedRecord().selectedSTTMicrophoneID, QStringLiteral("alsa_input.usb-Blue"));
    EXPECT_EQ(manager()->selectedInputDeviceUID(), QStringLiteral("alsa_input.usb-Blue"));
    EXPECT_EQ(speech().microphoneIndex(), 1);
    // Row 0 looked selected before as well, but only as a fallback. Picking it really clears the
    // stored ID, and the manager gets no device at all (nullopt) rather than an empty ID.
    speech().chooseMicrophone(0);
    EXPECT_EQ(storedRecord().selectedSTTMicrophoneID, QString());
    EXPECT_EQ(manager()->selectedInputDeviceUID(), std::nullopt);

    // Out-of-range picks change nothing.
    const AppSettings before = storedRecord();
    // Models and microphones both have rows 0 to 2, so 3 is the first index past the end; -1
    // covers the lower bound for sizes.
    speech().chooseModel(3);
    speech().chooseVariant(-1);
    speech().chooseMicrophone(3);
    EXPECT_TRUE(storedRecord().hasSameFields(before));
}

// Each busy state is reached by driving the manager through real calls, with the fakes holding the
// work still while the pickers are checked.
TEST_F(SpeechSection, ThePickersAreLockedWhileTheModelIsBusy)
{
    struct Case {
        const char* name;
        bool downloading, recording, transcribing;
        bool modelPickers, microphonePicker;
    };
    // Model pickers are open only when idle. The microphone picker locks only during recording:
    // once transcription runs, the recording has been stopped and changing the device is allowed
    // again.
    const Case cases[] = {
        {"idle", false, false, false, true, true},
        {"downloading", true, false, false, false, true},
        {"recording", false, true, false, false, false},
        {"transcribing", false, false, true, false, true},
    };
    seed();
    pane.appear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These handles stay null for steps a case does not take, and the clean-up below uses that
        // to decide what has to be ended.
        std::shared_ptr<TaskResult<bool>> download;
        std::shared_ptr<TaskResult<bool>> recording;
        std::shared_ptr<TaskResult<std::optional<TranscriptionResult>>> transcription;
        // Earlier cases put the model's key in here; clearing it lets each case start with the
        // files absent.
        engines->present.clear();
        if (c.downloading) {
            // Set before the download starts, so it cannot complete early. The status is checked
            // without waiting because downloadModel() reports it right away.
            engines->holdDownloads = true;
            download = runVoid(manager()->downloadModel());
            ASSERT_EQ(manager()->modelStatus().kind, Kind::downloading);
        }
        // Transcribing also goes through here, since there must be a recording to stop first.
        if (c.recording || c.transcribing) {
            // Marks the files of the currently selected model as present, so beginRecording() has
            // a model to work with.
            engines->present.insert(manager()->selection().key());
            recording = run(manager()->beginRecording());
            ASSERT_TRUE(waitUntil([&] { return recording->done; }));
            ASSERT_TRUE(manager()->isRecording());
        }
        if (c.transcribing) {
            // 8000 samples at 16000 per second make half a second of non-zero audio for the
            // transcription to work on.
            mic.deliver(std::vector<float>(8000, 0.1f), 16000);
            transcription = run(manager()->stopRecordingAndTranscribe());
            // The fake engine does not answer by itself, so the manager stays in this state until
            // answer() is called in the clean-up.
            ASSERT_TRUE(waitUntil([&] { return manager()->isTranscribing(); }));
        }
        EXPECT_EQ(speech().modelPickersEnabled(), c.modelPickers);
        EXPECT_EQ(speech().microphonePickerEnabled(), c.microphonePicker);

        // Let everything end before the next case.
        if (download) {
            engines->releaseDownloads();
            ASSERT_TRUE(waitUntil([&] { return download->done; }));
            engines->holdDownloads = false;
        }
        // Checked before `recording`, because a transcribing case has both handles set and its
        // recording is already over. A case that only records is ended by removing the model.
        if (transcription) {
            engines->last()->answer(SpeechEngineOutcome{QStringLiteral("done"), {}});
            ASSERT_TRUE(waitUntil([&] { return transcription->done; }));
        } else if (recording) {
            manager()->removeModel();
        }
        // Shows that the lock lifts when the work ends, and that the next case starts from an idle
        // manager.
        EXPECT_TRUE(speech().modelPickersEnabled());
    }
}

// One section goes through failure, a successful second attempt and removal, so each step also
// shows that nothing of the previous status lingers.
TEST_F(SpeechSection, TheStatusFollowsDownloadRemovalAndRetry)
{
    seed();
    pane.appear();
    int changes = 0;
    QObject::connect(&speech(), &SpeechToTextSection::changed, [&] { ++changes; });
    EXPECT_EQ(speech().status(), QStringLiteral("notDownloaded"));

    engines->downloadError = QStringLiteral("The speech model download was incomplete.");
    speech().downloadModel();
    ASSERT_TRUE(waitUntil([&] { return speech().status() == QLatin1String("error"); }));
    EXPECT_EQ(speech().statusText(), QStringLiteral("The speech model download was incomplete."));
    // Only "at least one" is required; how many times the signal fires on the way to the error is
    // not part of the contract.
    EXPECT_GT(changes, 0) << "the section redraws as the manager reports";
    EXPECT_EQ(storedRecord().sttModelDownloaded, false);

    // "Retry" is the same download.
    engines->downloadError.reset();
    speech().downloadModel();
    ASSERT_TRUE(waitUntil([&] { return speech().status() == QLatin1String("ready"); }));
    EXPECT_TRUE(speech().statusText().isEmpty());

    // No wait follows: removal takes effect before the call returns.
    speech().removeModel();
    EXPECT_EQ(speech().status(), QStringLiteral("notDownloaded"));
    EXPECT_TRUE(speech().sizeOnDisk().isEmpty());
}

// The real thing: the model archive comes from a server on 127.0.0.1, the
// installer unpacks it, and a speech helper process loads it.
TEST_F(PaneSections, ADownloadFromTheServerShowsItsProgressThenReadyWithTheSizeAndRemovalDeletesIt)
{
    ModelServer server;
    ASSERT_TRUE(server.listen());
    QTemporaryDir data;
    SpeechModelCatalogue catalogue = SpeechModelCatalogue::builtIn();
    // Sends the built-in catalogue's downloads to the loopback server; the model entries
    // themselves stay as they are.
    catalogue.baseUrl = server.baseUrl();
    const SpeechModelSelection parakeet{SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny};
    // The archive served below is made by the test and cannot match the built-in checksums, so
    // they are cleared. This has to happen before the catalogue is passed to SpeechModelFiles.
    for (auto& [key, spec] : catalogue.specs)
        spec.archiveSha256.clear();
    const SpeechModelSpec spec = *catalogue.spec(parakeet);
    // The server sends it in eight pieces, so progress shows.
    server.serve(spec.archiveName + QStringLiteral(".tar.bz2"),
                 {ModelArchives::tarBz2(ModelArchives::modelEntries(spec))});
    SpeechModelFiles files(data.path(), catalogue);
    // Replaces the fake backend from SetUp() with one that starts the test helper program in its
    // "echo" mode. The pane is reattached to the new state.
    makeState(std::make_unique<HelperSpeechBackend>(
        files, SpeechHelperLocation{QStringLiteral(TEST_SPEECH_HELPER), {QStringLiteral("--mode"), QStringLiteral("echo")}, {}}));
    // Plain defaults are enough because they select Parakeet, the model whose archive is served
    // and whose name the texts below expect.
    seed();
    pane.appear();
    ASSERT_EQ(speech().status(), QStringLiteral("notDownloaded"));

    QStringList texts;
    // Records each new text while downloading and skips repeats. On the empty list the index is
    // -1, for which value() returns an empty string instead of failing.
    QObject::connect(&speech(), &SpeechToTextSection::changed, [&] {
        if (speech().status() == QLatin1String("downloading") && texts.value(texts.size() - 1) != speech().statusText())
            texts << speech().statusText();
    });
    speech().downloadModel();
    // Relies on downloadModel() setting "downloading" before it returns; otherwise this would be
    // true at once. Waiting for any other status, not just "ready", lets an error end the wait
    // early and be printed below.
    ASSERT_TRUE(waitUntil([&] { return speech().status() != QLatin1String("downloading"); }, 30'000));
    ASSERT_EQ(speech().status(), QStringLiteral("ready")) << speech().statusText().toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Downloading Parakeet from HuggingFace..."))) << texts.join(" | ").toStdString();
    // Any percentage will do, as the exact steps depend on how the pieces arrive. The opening text
    // has the same start but ends in a dot, so it cannot pass for one.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const QString& t) { return t.startsWith(QStringLiteral("Downloading Parakeet ")) && t.endsWith('%'); }))
        << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Initializing Parakeet..."))) << texts.join(" | ").toStdString();
    EXPECT_FALSE(speech().sizeOnDisk().isEmpty());
    // The path is taken while the model is installed, so the check after removal looks at the very
    // folder that held it.
    const QString folder = files.modelDirectory(parakeet);
    ASSERT_TRUE(files.modelExists(parakeet));

    speech().removeModel();
    EXPECT_EQ(speech().status(), QStringLiteral("notDownloaded"));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(speech().sizeOnDisk().isEmpty());

    // A server that has lost the archive: the error shows, with "Retry".
    server.serve(spec.archiveName + QStringLiteral(".tar.bz2"), {QByteArray("gone"), 404});
    // Nothing is left on disk after the removal, so this really asks the server again and meets
    // the 404.
    speech().downloadModel();
    ASSERT_TRUE(waitUntil([&] { return speech().status() != QLatin1String("downloading"); }, 30'000));
    EXPECT_EQ(speech().status(), QStringLiteral("error"));
    EXPECT_FALSE(speech().statusText().isEmpty());
    // A failed download must not leave anything that counts as an installed model.
    EXPECT_FALSE(files.modelExists(parakeet));
}

// ---- permissions ----

struct FakeSystem {
    // The plain values are the answers the checks give, and a test may change them at any time;
    // the counters and `pagesOpened` record what the pane asked for.
    bool accessibility = true;
    bool acceptsAccessibilityRequest = true;
    bool screen = true;
    // How many microphones the fixture's lister reports. It is separate from `microphoneOpens`, so
    // "none connected" and "connected but refused" can be told apart.
    int microphones = 1;
    bool microphoneOpens = true;
    int microphoneOpened = 0;
    int accessibilityRequests = 0;
    bool hasSettingsPages = false;
    QList<DesktopSettings::Page> pagesOpened;

    // The returned functions capture `this` and read the fields at each call. Changes made after
    // handing them over take effect, and the object must stay where it is while they are in use.
    PermissionChecks checks()
    {
        PermissionChecks c;
        c.accessibilityEnabled = [this] { return accessibility; };
        // Models a switch that may be refused: when it is not accepted, the state stays as it was
        // and the caller gets that state back, so false when access was off.
        c.requestAccessibility = [this] {
            ++accessibilityRequests;
            if (acceptsAccessibilityRequest)
                accessibility = true;
            return accessibility;
        };
        c.canReadScreen = [this] { return screen; };
        c.openMicrophone = [this] {
            ++microphoneOpened;
            return microphoneOpens;
        };
        c.openSettingsPage = [this](DesktopSettings::Page page) {
            // A desktop without such pages answers false and records nothing, which sends the
            // section to its written advice.
            if (!hasSettingsPages)
                return false;
            pagesOpened << page;
            return true;
        };
        return c;
    }
};

// Puts the permission rows over a FakeSystem. The base SetUp() runs first because it creates the
// state and installs its own lister, which is then replaced here.
class PermissionRows : public PaneSections {
protected:
    void SetUp() override
    {
        PaneSections::SetUp();
        seed();
        pane.setPermissionChecks(system.checks());
        // Builds the list from the current count at each call: 2 gives "mic-0" and "mic-1".
        // Raising the count in a test acts like plugging in another microphone.
        pane.setMicrophoneLister([this] {
            QList<AudioInputDevice> list;
            for (int i = 0; i < system.microphones; ++i)
                list << AudioInputDevice{QStringLiteral("mic-%1").arg(i), QStringLiteral("Mic %1").arg(i)};
            return list;
        });
    }
    PermissionsSection& rows() { return *pane.permissions(); }
    FakeSystem system;
};

TEST_F(PermissionRows, ShowingThePaneReadsEachState)
{
    struct Case {
        const char* name;
        bool accessibility, screen;
        int microphones;
        bool opens;
        const char* microphoneStatus;
    };
    // With no microphone the status is notDetermined even though opening would succeed, since
    // there is nothing to try. With one connected, the result of opening decides between
    // authorized and denied.
    const Case cases[] = {
        {"all granted", true, true, 1, true, "authorized"},
        {"accessibility bus off", false, true, 1, true, "authorized"},
        {"screen unreadable", true, false, 2, true, "authorized"},
        {"no microphone connected", true, true, 0, true, "notDetermined"},
        {"microphone refused", true, true, 1, false, "denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.accessibility = c.accessibility;
        system.screen = c.screen;
        system.microphones = c.microphones;
        system.microphoneOpens = c.opens;
        // The rows are checked straight after this, so showing must read the states itself and not
        // leave it to the periodic refresh. Hiding at the end makes the next case a fresh showing.
        pane.setShown(true);
        EXPECT_EQ(rows().accessibilityGranted(), c.accessibility);
        EXPECT_EQ(rows().screenRecordingGranted(), c.screen);
        EXPECT_EQ(rows().microphoneStatusText(), QString::fromLatin1(c.microphoneStatus));
        pane.setShown(false);
    }
}

TEST_F(PermissionRows, AccessGrantedElsewhereShowsWithinTheRefreshWhileThePaneIsShown)
{
    system.accessibility = false;
    system.screen = false;
    pane.setShown(true);
    ASSERT_FALSE(rows().accessibilityGranted());
    // Taken after the pane is shown, so the opening done at that point is already counted and only
    // extra ones would change the number.
    const int opened = system.microphoneOpened;
    system.accessibility = true;
    system.screen = true;
    // 3500 ms is the upper limit; the wait ends as soon as both rows have turned.
    EXPECT_TRUE(waitUntil([&] { return rows().accessibilityGranted() && rows().screenRecordingGranted(); }, 3500));
    // The refresh does not open the microphone again when nothing changed,
    // but a newly connected one is tried.
    EXPECT_EQ(system.microphoneOpened, opened);
    // Both values change before the next wait runs, so a refresh sees the second microphone and
    // the refusal together. Reaching "denied" proves the microphone was opened again.
    system.microphones = 2;
    system.microphoneOpens = false;
    EXPECT_TRUE(waitUntil([&] { return rows().microphoneStatus() == PermissionsSection::MicrophoneStatus::denied; }, 3500));
    EXPECT_EQ(pane.availableMicrophones().size(), 2);

    // Hidden, the refresh stops.
    pane.setShown(false);
    system.accessibility = false;
    // The condition is never true, so this simply lets 2500 ms pass, and its result is ignored on
    // purpose.
    waitUntil([] { return false; }, 2500);
    // The row still shows the old value although access is now off: no refresh has read it since
    // the pane was hidden.
    EXPECT_TRUE(rows().accessibilityGranted());
}

TEST_F(PermissionRows, GrantSwitchesTheAccessibilityBusOnOrOpensTheSettingsOrSaysWhatToDo)
{
    struct Case {
        const char* name;
        bool busAccepts;
        bool settingsPages;
        bool granted;
        bool pageOpened;
        bool advice;
    };
    // The three outcomes form a chain: switch the bus on, else open the settings page, else show
    // written advice. Each case expects exactly one of them.
    const Case cases[] = {
        {"the bus accepts the switch", true, false, true, false, false},
        {"refused, with a settings page", false, true, false, true, false},
        {"refused, no settings page", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in every round, since the accepted request in the first case leaves access
        // switched on.
        system.accessibility = false;
        system.acceptsAccessibilityRequest = c.busAccepts;
        system.hasSettingsPages = c.settingsPages;
        system.pagesOpened.clear();
        pane.setShown(true);
        ASSERT_FALSE(rows().accessibilityGranted());
        rows().grantAccessibility();
        // Waits 200 ms longer than the section's own follow-up delay, so whatever it does after
        // the request has happened before the checks.
        waitUntil([] { return false; }, PermissionsSection::requestFollowUpMs + 200);
        EXPECT_EQ(rows().accessibilityGranted(), c.granted);
        EXPECT_EQ(system.pagesOpened.contains(DesktopSettings::Page::accessibility), c.pageOpened);
        EXPECT_EQ(rows().accessibilityGuidance() == PermissionsSection::accessibilityHelp(), c.advice);
        pane.setShown(false);
    }
}

// There are no waits in this test: each request lists and opens the microphone itself, and the row
// must be right when the call returns.
TEST_F(PermissionRows, TheMicrophoneRowFollowsItsRequestAtOnce)
{
    system.microphones = 0;
    pane.setShown(true);
    ASSERT_EQ(rows().microphoneStatus(), PermissionsSection::MicrophoneStatus::notDetermined);
    rows().grantMicrophone();
    EXPECT_EQ(rows().microphoneGuidance(), PermissionsSection::noMicrophoneHelp());

    // A microphone is now connected but refuses to open, so the advice changes from "none found"
    // to "denied".
    system.microphones = 1;
    system.microphoneOpens = false;
    rows().grantMicrophone();
    EXPECT_EQ(rows().microphoneStatus(), PermissionsSection::MicrophoneStatus::denied);
    EXPECT_EQ(rows().microphoneGuidance(), PermissionsSection::deniedMicrophoneHelp());

    // "Open Settings..." opens the sound settings where the desktop has them.
    system.hasSettingsPages = true;
    rows().openMicrophoneSettings();
    EXPECT_EQ(system.pagesOpened, QList<DesktopSettings::Page>{DesktopSettings::Page::microphone});
    // Opening the page replaces the advice, so the text from the refusal is gone although the
    // status has not been asked for again.
    EXPECT_TRUE(rows().microphoneGuidance().isEmpty());

    // A refusal is not final: asking again opens the microphone anew and can still end in
    // authorized.
    system.microphoneOpens = true;
    rows().grantMicrophone();
    EXPECT_EQ(rows().microphoneStatus(), PermissionsSection::MicrophoneStatus::authorized);
    EXPECT_TRUE(rows().microphoneGuidance().isEmpty());
}

// ---- the desktop's settings pages ----

TEST(DesktopSettingsPages, EachDesktopOpensItsOwnPageAndOthersNone)
{
    QTemporaryDir bin;
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
        QFile f(bin.filePath(QString::fromLatin1(program)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        // Without the execute permission a search of PATH would not accept the file as a program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    struct Case {
        const char* desktop;
        DesktopSettings::Page page;
        QStringList expected; // program name, argument; empty: none
    };
    using P = DesktopSettings::Page;
    // "ubuntu:GNOME" shows that the variable is a colon-separated list and one matching entry is
    // enough. KDE has no page for the screen, so that case expects none although its program is
    // present.
    const Case cases[] = {
        {"GNOME", P::accessibility, {"gnome-control-center", "universal-access"}},
        {"ubuntu:GNOME", P::microphone, {"gnome-control-center", "sound"}},
        {"GNOME", P::screen, {"gnome-control-center", "privacy"}},
        {"KDE", P::accessibility, {"systemsettings", "kcm_access"}},
        {"KDE", P::microphone, {"systemsettings", "kcm_pulseaudio"}},
        {"KDE", P::screen, {}},
        {"XFCE", P::accessibility, {}},
        {"", P::microphone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        // Starts empty and gets just these two variables, so the desktop the tests run under
        // cannot influence the answer.
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QString::fromLatin1(c.desktop));
        env.insert(QStringLiteral("PATH"), bin.path());
        const std::optional<QStringList> command = DesktopSettings::command(c.page, env);
        if (c.expected.isEmpty()) {
            EXPECT_FALSE(command);
            continue;
        }
        ASSERT_TRUE(command);
        // Only the file name is compared, because the folder is temporary and its path differs
        // from run to run.
        EXPECT_EQ(QFileInfo(command->first()).fileName(), c.expected.first());
        EXPECT_EQ(command->mid(1), c.expected.mid(1));
    }
    // GNOME without its settings program installed: nothing to open.
    QProcessEnvironment bare;
    bare.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    // The first case above asks for the same desktop and page and gets a command; only the search
    // path differs here.
    bare.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
    EXPECT_FALSE(DesktopSettings::command(DesktopSettings::Page::accessibility, bare));
}

} // namespace
