#pragma once

#include "Core/Models/SpeechToTextModel.h"
#include "Core/Models/WhisperModelVariant.h"
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechModelFiles.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class SpeechClock;
class SpeechEngineBackend;
class SpeechRuntime;
class SpeechTimer;
struct SpeechEngineOutcome;
struct SpeechRuntimeOutcome;

// Where the selected speech model stands.
struct STTModelStatus {
    enum class Kind { notDownloaded, downloading, ready, error };
    Kind kind = Kind::notDownloaded;
    QString text; // the progress text (downloading) or the error text (error)

    static STTModelStatus notDownloaded() { return {}; }
    static STTModelStatus downloading(const QString& progress) { return {Kind::downloading, progress}; }
    static STTModelStatus ready() { return {Kind::ready, {}}; }
    static STTModelStatus error(const QString& text) { return {Kind::error, text}; }

    bool isReady() const { return kind == Kind::ready; }
    bool operator==(const STTModelStatus&) const = default;

    // "notDownloaded", "downloading(Loading model...)", "ready",
    // "error(text)": the form log lines show.
    QString description() const;
};

// The text of one recording and how long it ran.
struct TranscriptionResult {
    QString text;        // normalised, never empty
    double duration = 0; // seconds: recorded samples ÷ their rate
};

// Kelm's on-device speech service: records the microphone, transcribes the
// recording with the selected model, and loads, downloads and removes that
// model's files. Lives on the main thread for the life of the process.
class SpeechToTextManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(bool isModelReady READ isModelReady NOTIFY modelStatusChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    // Kept samples: the first 300 s of a recording.
    static constexpr double maxRecordingSeconds = 300;
    static constexpr std::chrono::seconds transcriptionTimeLimit{30};
    static constexpr std::chrono::seconds idleUnloadDelay{900};

    // What the manager runs on; tests hand in their own.
    struct Dependencies {
        std::unique_ptr<SpeechEngineBackend> engines;
        MicrophoneCaptureSession::InputFactory audioInput; // empty: the system's
        std::unique_ptr<SpeechClock> clock;                // empty: Qt's timers
    };
    // The sherpa-onnx helper beside Kelm, the data folder's models, the
    // system's microphones.
    static Dependencies systemDependencies();

    // Model "parakeet_tdt_v3", variant "tiny", the default microphone, not
    // downloaded, neither recording nor transcribing.
    explicit SpeechToTextManager(QObject* parent = nullptr);
    SpeechToTextManager(Dependencies dependencies, QObject* parent = nullptr);
    ~SpeechToTextManager() override;

    SpeechToTextModel selectedModel() const { return m_selectedModel; }
    WhisperModelVariant selectedWhisperVariant() const { return m_selectedWhisperVariant; }
    SpeechModelSelection selection() const { return {m_selectedModel, m_selectedWhisperVariant}; }

    // The chosen microphone's id; absent means the system default.
    const std::optional<QString>& selectedInputDeviceUID() const { return m_selectedInputDeviceUID; }
    void setSelectedInputDeviceUID(const std::optional<QString>& uid);

    const STTModelStatus& modelStatus() const { return m_modelStatus; }
    bool isModelReady() const { return m_modelStatus.isReady(); }
    bool isRecording() const { return m_isRecording; }
    bool isTranscribing() const { return m_isTranscribing; }
    float audioLevel() const { return m_audioLevel; }
    // Whether an engine is loaded (for tests and diagnostics).
    bool hasRuntime() const { return m_runtime != nullptr; }
    // The loaded engine's helper process, or 0.
    qint64 runtimeProcessId() const;

    // Takes a new selection; a changed one unloads the engine. With
    // `autoload`, a model whose files are present is loaded in the
    // background; without, the status only says whether they are.
    void configure(SpeechToTextModel selectedModel, WhisperModelVariant whisperVariant, bool autoload);

    // Starts recording, loading the model first when needed. True when the
    // microphone runs (at once when it already does).
    QCoro::Task<bool> beginRecording();
    // Ends the recording and transcribes it; nothing when nothing usable
    // was recorded or recognised.
    QCoro::Task<std::optional<TranscriptionResult>> stopRecordingAndTranscribe();
    // Ends a recording without transcribing it: its samples are dropped.
    void cancelRecording();
    // Downloads and loads the selected model; the outcome shows in
    // modelStatus.
    QCoro::Task<> downloadModel();
    // Stops everything, unloads the engine and deletes the selected model's
    // folder (once a running transcription has finished with it).
    void removeModel();
    // The selected model's folder size ("1.2 GB"), or nothing.
    std::optional<QString> modelSizeOnDisk() const;

    // What a refused recording tells the user when the selected model has not
    // been downloaded: what is missing and where to get it.
    static const QString modelNotDownloadedText;

    // A transcript with its white space runs collapsed and its ends trimmed;
    // nothing when that is empty or only the blank-audio marker.
    static std::optional<QString> normalizeTranscript(const QString& text);

signals:
    void modelStatusChanged();
    void isRecordingChanged();
    void isTranscribingChanged();
    void audioLevelChanged();
    void selectedInputDeviceUIDChanged();
    void selectionChanged();
    // beginRecording() could not start: `reason` is a sentence for the user
    // (no model downloaded, no engine, a model that fails to load, no
    // microphone). A press of a speech shortcut is otherwise silent.
    void recordingRefused(const QString& reason);

private:
    struct SampleStorage {
        std::mutex lock;
        std::vector<float> samples;
        double sampleRate = 16000;
        void append(const std::vector<float>& chunk, double rate, double maxDuration);
    };

    QCoro::Task<> loadModelIfReady();
    QCoro::Task<SpeechRuntimeOutcome> loadRuntime(SpeechModelSelection selection);
    QCoro::Task<SpeechRuntimeOutcome> downloadAndLoadRuntime(SpeechModelSelection selection, quint64 generation);
    void applyRuntime(std::shared_ptr<SpeechRuntime> runtime, const SpeechModelSelection& selection);
    // Takes a finished load (`step` names it in the log), unless another
    // selection was made since it started.
    void takeLoadOutcome(const SpeechRuntimeOutcome& outcome, const SpeechModelSelection& wanted, quint64 generation,
                         const QString& step);
    void cleanupRuntime();
    QCoro::Task<SpeechEngineOutcome> transcribeWithRecovery(std::vector<float> samples, double sampleRate,
                                                            std::shared_ptr<SpeechRuntime> runtime);
    QCoro::Task<SpeechEngineOutcome> transcribeWithTimeout(std::vector<float> samples, double sampleRate,
                                                           std::shared_ptr<SpeechRuntime> runtime);
    void scheduleIdleRuntimeUnload();
    void cancelIdleRuntimeUnload();
    void removeFolderNowOrAfterTranscription(const QString& folder);

    void setModelStatus(const STTModelStatus& status);
    void setRecording(bool recording);
    void setTranscribing(bool transcribing);
    void setAudioLevel(float level);

    std::unique_ptr<SpeechEngineBackend> m_engines;
    std::unique_ptr<SpeechClock> m_clock;

    SpeechToTextModel m_selectedModel = SpeechToTextModel::parakeetTdtV3;
    WhisperModelVariant m_selectedWhisperVariant = WhisperModelVariant::tiny;
    std::optional<QString> m_selectedInputDeviceUID;
    STTModelStatus m_modelStatus;
    bool m_isRecording = false;
    bool m_isTranscribing = false;
    float m_audioLevel = 0;
    std::shared_ptr<SpeechRuntime> m_runtime;
    std::optional<SpeechModelSelection> m_loadedSelection;
    MicrophoneCaptureSession m_microphoneCapture;
    std::shared_ptr<SampleStorage> m_sampleStorage;
    std::unique_ptr<SpeechTimer> m_idleUnloadTimer;

    // Bumped by every change of selection: a load, download or progress
    // report begun under an older one is not applied.
    quint64 m_selectionGeneration = 0;
    // Bumped by every recording start: levels of an earlier one are dropped.
    quint64 m_recordingSerial = 0;
    // A model folder to delete once the running transcriptions end.
    QString m_pendingRemoval;
    // Transcriptions whose engine is still at work (one, or more after a
    // removal let a new recording start).
    int m_runningTranscriptions = 0;
    // Bumped by every transcription start and every removal: only the latest
    // transcription clears isTranscribing when it ends.
    quint64 m_transcriptionSerial = 0;
};
