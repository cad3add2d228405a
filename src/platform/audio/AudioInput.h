#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The system's microphones, recorded in their own native format. The sound
// system (Qt Multimedia over PulseAudio or PipeWire) lives in the audio
// module, loaded on first use; nothing here includes it.

struct AudioInputDeviceInfo {
    QString id;   // stable while the device is present
    QString name; // shown to the user
};

enum class AudioSampleType { unknown, uint8, int16, int32, float32 };

struct AudioStreamFormat {
    AudioSampleType type = AudioSampleType::unknown;
    int channels = 0;
    double sampleRate = 0;
};

enum class AudioInputStartError {
    deviceUnavailable, // no such device, or no default device
    openFailed,        // the sound system refused to open it
    noStream,          // it opened but gives no stream to read
};

class AudioInput {
public:
    // Called on the input's own thread with each buffer as it arrives:
    // interleaved frames in `format`.
    using BufferHandler = std::function<void(const char* data, qsizetype bytes, const AudioStreamFormat& format)>;

    virtual ~AudioInput() = default;

    // Opens the device with this id (empty: the system's default input) in
    // its native format and starts delivering buffers to `handler`. Returns
    // when it runs: nothing on success, else why not. Starting again while
    // running restarts on the new device.
    virtual std::optional<AudioInputStartError> start(const QString& deviceId, BufferHandler handler) = 0;

    // Stops; no buffer is delivered once it returns. Harmless when idle.
    virtual void stop() = 0;
};

namespace SystemAudio {

// The recorder of the system's sound server; null when the audio module
// can't be had (the reason is logged).
std::unique_ptr<AudioInput> createInput();

// The microphones present now, in the sound server's order; empty when the
// audio module can't be had.
QList<AudioInputDeviceInfo> inputDevices();

} // namespace SystemAudio
