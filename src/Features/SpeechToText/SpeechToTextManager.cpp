#include "Features/SpeechToText/SpeechToTextManager.h"

#include "Core/Logging/FeatureLogger.h"

static const FeatureLogger sttLog(QStringLiteral("STT"));

SpeechToTextManager::SpeechToTextManager(QObject* parent)
    : QObject(parent)
{
}

SpeechToTextManager::~SpeechToTextManager() = default;

void SpeechToTextManager::setSelectedInputDeviceUID(const std::optional<QString>& uid)
{
    if (m_selectedInputDeviceUID == uid)
        return;
    m_selectedInputDeviceUID = uid;
    emit selectedInputDeviceUIDChanged();
}

void SpeechToTextManager::configure(SpeechToTextModel selectedModel, WhisperModelVariant whisperVariant,
                                    bool autoload)
{
    m_selectedModel = selectedModel;
    m_whisperVariant = whisperVariant;
    // No model files can be present without a recognition engine.
    if (m_modelStatus != STTModelStatus::notDownloaded()) {
        m_modelStatus = STTModelStatus::notDownloaded();
        emit modelStatusChanged();
    }
    sttLog.notice([&] {
        return QStringLiteral("Speech-to-text configured model=%1 whisperVariant=%2 autoload=%3 ready=false")
            .arg(rawValue(selectedModel), rawValue(whisperVariant),
                 autoload ? QStringLiteral("true") : QStringLiteral("false"));
    });
}

QCoro::Task<bool> SpeechToTextManager::beginRecording()
{
    sttLog.warning([] { return QStringLiteral("Speech-to-text is not ready."); });
    co_return false;
}

QCoro::Task<std::optional<TranscriptionResult>> SpeechToTextManager::stopRecordingAndTranscribe()
{
    co_return std::nullopt;
}
