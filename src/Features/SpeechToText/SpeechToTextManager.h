#pragma once

#include "Core/Models/SpeechToTextModel.h"
#include "Core/Models/WhisperModelVariant.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

// Where the selected speech model stands.
struct STTModelStatus {
    enum class Kind { notDownloaded, downloading, ready, error };
    Kind kind = Kind::notDownloaded;
    QString text; // the progress text (downloading) or the error text (error)

    static STTModelStatus notDownloaded() { return {}; }
    bool isReady() const { return kind == Kind::ready; }
    bool operator==(const STTModelStatus&) const = default;
};

// The text of one recording and how long it ran.
struct TranscriptionResult {
    QString text;
    double duration = 0; // seconds
};

// Kelm's on-device speech service. This build carries no recognition engine
// yet: every model counts as not downloaded and a recording never starts,
// so callers take their "not ready" paths ("Speech-to-text is not ready.").
// The selection (model, Whisper variant, microphone) is kept as start-up and
// the settings give it.
class SpeechToTextManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(bool isModelReady READ isModelReady NOTIFY modelStatusChanged)

public:
    // Model "parakeet_tdt_v3", variant "tiny", the default microphone, not
    // downloaded, neither recording nor transcribing.
    explicit SpeechToTextManager(QObject* parent = nullptr);
    ~SpeechToTextManager() override;

    SpeechToTextModel selectedModel() const { return m_selectedModel; }
    WhisperModelVariant whisperVariant() const { return m_whisperVariant; }

    // The chosen microphone's id; absent means the system default.
    const std::optional<QString>& selectedInputDeviceUID() const { return m_selectedInputDeviceUID; }
    void setSelectedInputDeviceUID(const std::optional<QString>& uid);

    const STTModelStatus& modelStatus() const { return m_modelStatus; }
    bool isModelReady() const { return m_modelStatus.isReady(); }
    bool isRecording() const { return m_isRecording; }
    bool isTranscribing() const { return m_isTranscribing; }

    // Takes a new selection. With `autoload`, a model whose files are
    // present would be loaded; none is present in this build.
    void configure(SpeechToTextModel selectedModel, WhisperModelVariant whisperVariant, bool autoload);

    // Starts recording the microphone; false when it could not start (always,
    // in this build).
    QCoro::Task<bool> beginRecording();
    // Stops a recording and transcribes it; nothing when nothing was recorded.
    QCoro::Task<std::optional<TranscriptionResult>> stopRecordingAndTranscribe();

signals:
    void modelStatusChanged();
    void isRecordingChanged();
    void isTranscribingChanged();
    void selectedInputDeviceUIDChanged();

private:
    SpeechToTextModel m_selectedModel = SpeechToTextModel::parakeetTdtV3;
    WhisperModelVariant m_whisperVariant = WhisperModelVariant::tiny;
    std::optional<QString> m_selectedInputDeviceUID;
    STTModelStatus m_modelStatus;
    bool m_isRecording = false;
    bool m_isTranscribing = false;
};
