/*
 * Recognises speech with the sherpa-onnx C library, which is loaded at run time so that a missing
 * or unsuitable copy becomes an error text. open() has to succeed first, because load() and
 * transcribe() call through the function pointers it fills in. load() then builds a recogniser
 * from the files a request names, and transcribe() runs one buffer of samples through it.
 * m_recognizer links them: it is null until a load succeeds, and every further load replaces it.
 */
#include "SpeechHelper/SherpaEngine.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// The type comes from the m_api field passed in. Nothing checks that the library's function really
// has that signature, so open() compares the version before it looks up the rest.
template <typename F>
bool resolve(void* library, const char* name, F& into)
{
    into = reinterpret_cast<F>(::dlsym(library, name));
    return into != nullptr;
}

// Accepts whole numbers from 1 to 1048576. "8" gives 8, while "", "8x", "0", "-2" and "2000000"
// give the fallback. A number too large for long is clamped by strtol and then fails the upper
// bound.
int toInt(const std::string& value, int fallback)
{
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    return value.empty() || *end != '\0' || n <= 0 || n > 1 << 20 ? fallback : int(n);
}

// Throws the failure again to learn its type. The pointer must hold an exception.
std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

SherpaEngine::~SherpaEngine()
{
    // A recogniser exists only after a successful load, so the destroy function has been found by
    // then.
    if (m_recognizer)
        m_api.DestroyOfflineRecognizer(m_recognizer);
    // The library stays mapped: its static objects may outlive this engine.
}

HelperGreeting SherpaEngine::open(const std::string& libraryDir)
{
    const std::string path = libraryDir + "/libsherpa-onnx-c-api.so";
    // Its own RPATH ($ORIGIN) finds libonnxruntime.so beside it.
    m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        // Read once into a variable, because dlerror() clears its message when it is called.
        const char* reason = ::dlerror();
        return {false, {}, std::string("the sherpa-onnx library could not be loaded (") + (reason ? reason : path) + ")"};
    }
    if (!resolve(m_library, "SherpaOnnxGetVersionStr", m_api.GetVersionStr))
        return {false, {}, "the sherpa-onnx library has no version function"};
    const std::string version = m_api.GetVersionStr() ? m_api.GetVersionStr() : "";
    // Only an exact match passes, and a newer library is refused too: the configuration is handed
    // over as a plain C structure, whose layout must be the one the library was built with.
    if (version != requiredVersion)
        return {false, version,
                "the sherpa-onnx library is version " + (version.empty() ? std::string("unknown") : version)
                    + "; Kelm needs " + requiredVersion};
    // Stops at the first name not found and leaves the later pointers unset, so load() must not be
    // called after a failed open().
    const bool complete = resolve(m_library, "SherpaOnnxCreateOfflineRecognizer", m_api.CreateOfflineRecognizer)
                          && resolve(m_library, "SherpaOnnxDestroyOfflineRecognizer", m_api.DestroyOfflineRecognizer)
                          && resolve(m_library, "SherpaOnnxCreateOfflineStream", m_api.CreateOfflineStream)
                          && resolve(m_library, "SherpaOnnxDestroyOfflineStream", m_api.DestroyOfflineStream)
                          && resolve(m_library, "SherpaOnnxAcceptWaveformOffline", m_api.AcceptWaveformOffline)
                          && resolve(m_library, "SherpaOnnxDecodeOfflineStream", m_api.DecodeOfflineStream)
                          && resolve(m_library, "SherpaOnnxGetOfflineStreamResult", m_api.GetOfflineStreamResult)
                          && resolve(m_library, "SherpaOnnxDestroyOfflineRecognizerResult",
                                     m_api.DestroyOfflineRecognizerResult);
    if (!complete)
        return {false, version, "the sherpa-onnx library lacks functions Kelm needs"};
    return {true, version, {}};
}

std::string SherpaEngine::load(const SpeechWire::Fields& request)
{
    using SpeechWire::field;
    // The old model goes before the new one is made, so that both are never in memory together. If
    // this load then fails, no model is left and transcribe() says so.
    if (m_recognizer) {
        m_api.DestroyOfflineRecognizer(m_recognizer);
        m_recognizer = nullptr;
    }
    const std::string engine = field(request, "engine");
    std::vector<std::string> required;
    if (engine == "whisper")
        required = {"encoder", "decoder", "tokens"};
    else if (engine == "nemo_transducer")
        required = {"encoder", "decoder", "joiner", "tokens"};
    else if (engine == "qwen3_asr")
        required = {"conv_frontend", "encoder", "decoder", "tokenizer"};
    else
        return "unknown speech engine \"" + engine + "\"";
    // The error names only the last part of the path: "/models/base/tokens.txt" gives
    // "tokens.txt". Without a slash, rfind() returns npos, npos + 1 is 0, and the whole text is
    // shown.
    for (const std::string& role : required) {
        const std::string path = field(request, role);
        if (path.empty() || ::access(path.c_str(), R_OK) != 0)
            return "the model file for " + role + " is missing (" + path.substr(path.rfind('/') + 1) + ")";
    }

    // Every string the configuration points at lives in `request` until the
    // recogniser is made.
    SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config.sample_rate = SpeechWire::sampleRate;
    config.feat_config.feature_dim = 80;
    config.decoding_method = "greedy_search";
    config.model_config.provider = "cpu";
    // hardware_concurrency() may return 0 when the count is unknown. By default half the cores are
    // used, between 1 and 4: 1 core gives 1 thread, 6 give 3 and 16 give 4.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    config.model_config.num_threads = toInt(field(request, "num_threads"), std::clamp(cores / 2, 1, 4));
    // Points into the request's own strings without copying. A missing key gives "", which matters
    // for "language", the one text here that the check above doesn't require.
    const auto text = [&](const char* key) { return request.count(key) ? request.at(key).c_str() : ""; };
    // Only the chosen engine's part is filled in. The others stay null or zero from config{}.
    if (engine == "whisper") {
        config.model_config.whisper.encoder = text("encoder");
        config.model_config.whisper.decoder = text("decoder");
        config.model_config.whisper.language = text("language");
        config.model_config.whisper.task = "transcribe";
        config.model_config.tokens = text("tokens");
    } else if (engine == "nemo_transducer") {
        config.model_config.transducer.encoder = text("encoder");
        config.model_config.transducer.decoder = text("decoder");
        config.model_config.transducer.joiner = text("joiner");
        config.model_config.tokens = text("tokens");
        config.model_config.model_type = "nemo_transducer";
    } else {
        auto number = [&](const char* key, int fallback) { return toInt(field(request, key), fallback); };
        config.model_config.qwen3_asr.conv_frontend = text("conv_frontend");
        config.model_config.qwen3_asr.encoder = text("encoder");
        config.model_config.qwen3_asr.decoder = text("decoder");
        config.model_config.qwen3_asr.tokenizer = text("tokenizer");
        config.model_config.qwen3_asr.max_total_len = number("max_total_len", 512);
        config.model_config.qwen3_asr.max_new_tokens = number("max_new_tokens", 512);
        // So low a temperature leaves practically only the likeliest token, and the fixed seed
        // keeps repeated runs alike.
        config.model_config.qwen3_asr.temperature = 1e-6f;
        config.model_config.qwen3_asr.top_p = 0.8f;
        config.model_config.qwen3_asr.seed = 42;
        config.model_config.qwen3_asr.hotwords = "";
    }
    // Creation can fail by throwing or by returning null. After a throw nothing was assigned, so
    // m_recognizer is still null.
    try {
        m_recognizer = m_api.CreateOfflineRecognizer(&config);
    } catch (...) {
        return describe(std::current_exception());
    }
    if (!m_recognizer)
        return "the engine refused its files";
    return {};
}

SpeechEngine::Result SherpaEngine::transcribe(const float* samples, std::size_t count)
{
    // The last value is set for this failure alone, which lets a caller tell a missing model from
    // a failed recognition.
    if (!m_recognizer)
        return {false, {}, "speech engine notInitialized: no model is loaded", true};
    const SherpaOnnxOfflineStream* stream = m_api.CreateOfflineStream(m_recognizer);
    if (!stream)
        return {false, {}, "the speech engine could not start a recognition"};
    Result result;
    try {
        // The samples must be at SpeechWire::sampleRate, and `count` must fit in 32 bits.
        m_api.AcceptWaveformOffline(stream, SpeechWire::sampleRate, samples, int32_t(count));
        m_api.DecodeOfflineStream(m_recognizer, stream);
        const SherpaOnnxOfflineRecognizerResult* r = m_api.GetOfflineStreamResult(stream);
        // No result object, or one without text, counts as success with an empty transcript.
        result.ok = true;
        if (r) {
            // Copied before the result is destroyed, since the text belongs to it.
            result.text = r->text ? r->text : "";
            m_api.DestroyOfflineRecognizerResult(r);
        }
    } catch (...) {
        // Replaces the whole result, so an `ok` already set above doesn't survive a later
        // exception.
        result = {false, {}, "the speech engine failed: " + describe(std::current_exception())};
    }
    // Reached after success and failure alike, because the catch above lets no exception past it.
    // Each call has its own stream, and the recogniser stays for the next.
    m_api.DestroyOfflineStream(stream);
    return result;
}
