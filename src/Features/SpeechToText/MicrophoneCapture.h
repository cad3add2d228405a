#pragma once

#include "Features/SpeechToText/AudioConversion.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AudioInput;
struct AudioInputDeviceInfo;

// One microphone as the settings list it.
struct AudioInputDevice {
    QString uid;
    QString name;
    bool operator==(const AudioInputDevice&) const = default;
};

// The microphones present now, sorted by name (case-insensitive, in the
// user's locale); equal names keep the sound server's order.
QList<AudioInputDevice> listAudioInputDevices();
// Whether a microphone present now has exactly this id.
bool isKnownAudioInputDevice(const QString& uid);
// The sorting of listAudioInputDevices(), for a given discovery order.
QList<AudioInputDevice> sortedAudioInputDevices(QList<AudioInputDevice> discovered);

enum class MicrophoneCaptureError { deviceUnavailable, inputCreationFailed, outputCreationFailed, unsupportedAudioFormat };

// "The selected microphone is unavailable." and the other texts.
QString description(MicrophoneCaptureError error);

// Records one microphone and hands every buffer on as a mono float chunk at
// the device's own rate. start() and stop() are called from the main
// thread; chunks arrive on the recorder's thread.
class MicrophoneCaptureSession {
public:
    using InputFactory = std::function<std::unique_ptr<AudioInput>()>;

    // The recorder is made on the first start, so creating a session
    // touches no sound device.
    explicit MicrophoneCaptureSession(InputFactory makeInput = {});
    ~MicrophoneCaptureSession();

    MicrophoneCaptureSession(const MicrophoneCaptureSession&) = delete;
    MicrophoneCaptureSession& operator=(const MicrophoneCaptureSession&) = delete;

    // Set by the owner while nothing is being recorded; called once per
    // buffer that could be converted, a buffer of zero frames included.
    std::function<void(const CapturedAudioChunk&)> onAudioChunk;

    // Starts recording the microphone with this id (none or empty: the
    // system default). Returns when it runs: nothing, or why it could not.
    std::optional<MicrophoneCaptureError> start(const std::optional<QString>& deviceUID);

    // Stops; no chunk is delivered once it returns. Harmless when idle.
    void stop();

private:
    InputFactory m_makeInput;
    std::unique_ptr<AudioInput> m_input;
};
