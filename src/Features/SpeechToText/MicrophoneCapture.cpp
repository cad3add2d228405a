/*
 * Lists the microphones and records one of them. A session makes its AudioInput through the
 * factory on the first start and keeps it for later starts. Each raw buffer then passes through
 * pcmType and extractMonoSamples to the owner's callback, without touching the session object. The
 * input's own start errors are translated into the errors that description() puts into words.
 */
#include "Features/SpeechToText/MicrophoneCapture.h"

#include "platform/audio/AudioInput.h"

#include <algorithm>

// Names are case-folded before the locale comparison, and the stable sort leaves devices whose
// names compare equal in the order they came.
QList<AudioInputDevice> sortedAudioInputDevices(QList<AudioInputDevice> discovered)
{
    std::stable_sort(discovered.begin(), discovered.end(), [](const AudioInputDevice& a, const AudioInputDevice& b) {
        return QString::localeAwareCompare(a.name.toCaseFolded(), b.name.toCaseFolded()) < 0;
    });
    return discovered;
}

QList<AudioInputDevice> listAudioInputDevices()
{
    QList<AudioInputDevice> devices;
    for (const AudioInputDeviceInfo& info : SystemAudio::inputDevices())
        devices.append({info.id, info.name});
    return sortedAudioInputDevices(devices);
}

// Lists the devices again on each call instead of keeping a list, and compares ids exactly.
bool isKnownAudioInputDevice(const QString& uid)
{
    const QList<AudioInputDevice> devices = listAudioInputDevices();
    return std::any_of(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.uid == uid; });
}

QString description(MicrophoneCaptureError error)
{
    switch (error) {
    case MicrophoneCaptureError::deviceUnavailable:
        return QStringLiteral("The selected microphone is unavailable.");
    case MicrophoneCaptureError::inputCreationFailed:
        return QStringLiteral("Could not create a capture input for the selected microphone.");
    case MicrophoneCaptureError::outputCreationFailed:
        return QStringLiteral("Could not create a capture output for the selected microphone.");
    case MicrophoneCaptureError::unsupportedAudioFormat:
        return QStringLiteral("Unsupported microphone audio format.");
    }
    return {};
}

namespace {

// Any format without a case here becomes unsupported, for which extractMonoSamples returns
// nothing, so its buffers never reach the owner.
PcmSampleType pcmType(AudioSampleType type)
{
    switch (type) {
    case AudioSampleType::float32: return PcmSampleType::float32;
    case AudioSampleType::int16: return PcmSampleType::int16;
    case AudioSampleType::int32: return PcmSampleType::int32;
    default: return PcmSampleType::unsupported;
    }
}

} // namespace

// An empty factory is replaced here because calling an empty std::function throws.
MicrophoneCaptureSession::MicrophoneCaptureSession(InputFactory makeInput)
    : m_makeInput(makeInput ? std::move(makeInput) : InputFactory(SystemAudio::createInput))
{
}

MicrophoneCaptureSession::~MicrophoneCaptureSession()
{
    stop();
}

std::optional<MicrophoneCaptureError> MicrophoneCaptureSession::start(const std::optional<QString>& deviceUID)
{
    // If the factory returns null, m_input stays null and the next start tries the factory again.
    // An input that was made but failed to start is kept and reused.
    if (!m_input)
        m_input = m_makeInput();
    if (!m_input)
        return MicrophoneCaptureError::inputCreationFailed;
    // The callback is copied: the owner may set another after a stop.
    auto deliver = onAudioChunk;
    // No device id is passed on as an empty string, which stands for the system default. The
    // lambda holds its own copy of the callback and no pointer to the session, so changing
    // onAudioChunk later has no effect on this recording.
    const auto failure = m_input->start(deviceUID.value_or(QString()),
                                        [deliver](const char* data, qsizetype bytes, const AudioStreamFormat& format) {
        const std::optional<CapturedAudioChunk> chunk = AudioConversion::extractMonoSamples(
            data, std::size_t(bytes), {pcmType(format.type), format.channels, format.sampleRate});
        if (chunk && deliver) // a buffer it can't convert is dropped
            deliver(*chunk);
    });
    if (!failure)
        return std::nullopt;
    switch (*failure) {
    case AudioInputStartError::deviceUnavailable: return MicrophoneCaptureError::deviceUnavailable;
    case AudioInputStartError::openFailed: return MicrophoneCaptureError::inputCreationFailed;
    case AudioInputStartError::noStream: return MicrophoneCaptureError::outputCreationFailed;
    }
    // Reached only for an error value outside the cases above.
    return MicrophoneCaptureError::inputCreationFailed;
}

void MicrophoneCaptureSession::stop()
{
    // There is no input before the first start, so stopping then does nothing.
    if (m_input)
        m_input->stop();
}
