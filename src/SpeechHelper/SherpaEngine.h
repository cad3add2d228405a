#pragma once

#include "SpeechHelper/SherpaOnnxApi.h"
#include "SpeechHelper/SpeechHelperServer.h"

#include <string>

// Recognition with sherpa-onnx's offline recogniser, the library loaded at
// run time from a folder. One engine serves Whisper, NeMo transducers
// (Parakeet TDT) and Qwen3-ASR; the load request says which.
class SherpaEngine : public SpeechEngine {
public:
    // The only library version whose types SherpaOnnxApi.h declares.
    static constexpr const char* requiredVersion = "1.13.4";

    SherpaEngine() = default;
    ~SherpaEngine() override;

    // Opens libsherpa-onnx-c-api.so in `libraryDir` and checks its version;
    // the greeting says whether the engine can serve, and why not.
    HelperGreeting open(const std::string& libraryDir);

    std::string load(const SpeechWire::Fields& request) override;
    Result transcribe(const float* samples, std::size_t count) override;

private:
    void *m_library = nullptr;
    SherpaOnnxFunctions m_api;
    const SherpaOnnxOfflineRecognizer* m_recognizer = nullptr;
};
