#include "platform/audio/AudioDevices.h"

#include "Core/Modules/Modules.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace {

// The audio module: devices through Qt Multimedia.
class MultimediaAudio : public AudioModule {
public:
    using Interface = AudioModule;
    QStringList inputDeviceIDs() override
    {
        QStringList ids;
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            ids << QString::fromUtf8(device.id());
        return ids;
    }
};

} // namespace

KELM_MODULE(audio, MultimediaAudio)
