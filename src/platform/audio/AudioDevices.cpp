/*
 * Passes each device query and recorder request to the audio module, looked up anew on every call;
 * without the module the answer is an empty list or null.
 */
#include "platform/audio/AudioDevices.h"

#include "Core/Modules/Modules.h"

QStringList AudioDevices::inputDeviceIDs()
{
    if (AudioModule* audio = Modules::load<AudioModule>("audio"))
        return audio->inputDeviceIDs();
    return {};
}

std::unique_ptr<AudioInput> SystemAudio::createInput()
{
    if (AudioModule* audio = Modules::load<AudioModule>("audio"))
        return audio->createInput();
    return nullptr;
}

QList<AudioInputDeviceInfo> SystemAudio::inputDevices()
{
    if (AudioModule* audio = Modules::load<AudioModule>("audio"))
        return audio->inputDevices();
    return {};
}
