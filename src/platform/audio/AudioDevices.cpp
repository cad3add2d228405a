#include "platform/audio/AudioDevices.h"

#include "Core/Modules/Modules.h"

QStringList AudioDevices::inputDeviceIDs()
{
    if (AudioModule* audio = Modules::load<AudioModule>("audio"))
        return audio->inputDeviceIDs();
    return {};
}
