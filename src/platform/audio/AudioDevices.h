#pragma once

#include "platform/audio/AudioInput.h"

#include <QStringList>

#include <memory>

// The sound server's devices. Qt Multimedia (and the sound server's client
// library with it) lives in the audio module, loaded on the first call.
namespace AudioDevices {
// The ids of the microphones present now; empty when none is known or the
// module can't be had.
QStringList inputDeviceIDs();
}

// What the audio module offers.
class AudioModule {
public:
    virtual ~AudioModule() = default;
    virtual QStringList inputDeviceIDs() = 0;
    // The microphones with their names, in the sound server's order.
    virtual QList<AudioInputDeviceInfo> inputDevices() = 0;
    // A recorder (see AudioInput).
    virtual std::unique_ptr<AudioInput> createInput() = 0;
};
