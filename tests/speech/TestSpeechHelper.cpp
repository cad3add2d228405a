// A speech helper for tests, speaking kelm-speech's wire format with engines
// of its own:
//   --mode pocketsphinx --model DIR --grammar FILE   real recognition with
//       Debian's pocketsphinx and its English model, limited to the words of
//       a grammar (espeak-ng's voice is far from what the model was trained on)
//   --mode echo       answers "samples=<count>"
//   --mode hang       loads, then never answers a transcribe
//   --mode hang-once --marker FILE   hangs on its first transcribe when FILE
//       does not exist yet (and makes it); answers like echo otherwise
//   --mode refuse     greets with an error (an engine that can't serve)
#include "SpeechHelper/SpeechHelperServer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class EchoEngine : public SpeechEngine {
public:
    EchoEngine(bool hang, std::string marker) : m_hang(hang), m_marker(std::move(marker)) {}
    std::string load(const SpeechWire::Fields&) override
    {
        m_loaded = true;
        return {};
    }
    Result transcribe(const float*, std::size_t count) override
    {
        if (!m_loaded)
            return {false, {}, "test engine notInitialized", true};
        if (!m_marker.empty() && ::access(m_marker.c_str(), F_OK) != 0) {
            if (FILE* f = std::fopen(m_marker.c_str(), "w"))
                std::fclose(f);
            for (;;)
                ::pause();
        }
        while (m_hang)
            ::pause();
        return {true, "samples=" + std::to_string(count), {}};
    }

private:
    bool m_hang;
    std::string m_marker;
    bool m_loaded = false;
};

class PocketsphinxEngine : public SpeechEngine {
public:
    PocketsphinxEngine(std::string model, std::string grammar)
        : m_model(std::move(model))
        , m_grammar(std::move(grammar))
    {
    }
    ~PocketsphinxEngine() override
    {
        if (m_decoder)
            ps_free(m_decoder);
    }

    std::string load(const SpeechWire::Fields&) override
    {
        const std::string hmm = m_model + "/en-us";
        const std::string dict = m_model + "/cmudict-en-us.dict";
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-jsgf", m_grammar.c_str(),
                                       "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
        if (!config)
            return "pocketsphinx refused its configuration";
        m_decoder = ps_init(config);
        cmd_ln_free_r(config);
        return m_decoder ? std::string() : std::string("pocketsphinx could not load its model");
    }

    Result transcribe(const float* samples, std::size_t count) override
    {
        if (!m_decoder)
            return {false, {}, "pocketsphinx notInitialized", true};
        std::vector<int16_t> pcm(count);
        for (std::size_t i = 0; i < count; ++i)
            pcm[i] = int16_t(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        ps_start_utt(m_decoder);
        ps_process_raw(m_decoder, pcm.data(), pcm.size(), FALSE, TRUE);
        ps_end_utt(m_decoder);
        int32 score = 0;
        const char* hypothesis = ps_get_hyp(m_decoder, &score);
        return {true, hypothesis ? hypothesis : "", {}};
    }

private:
    std::string m_model;
    std::string m_grammar;
    ps_decoder_t* m_decoder = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    std::string mode = "echo", model, grammar, marker;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mode")
            mode = argv[i + 1];
        else if (key == "--model")
            model = argv[i + 1];
        else if (key == "--grammar")
            grammar = argv[i + 1];
        else if (key == "--marker")
            marker = argv[i + 1];
    }
    const int replies = SpeechHelperServer::takeReplyChannel();
    if (replies < 0)
        return 1;
    if (mode == "refuse")
        return SpeechHelperServer::serve(STDIN_FILENO, replies, {false, "0.0", "the test engine refuses to serve"}, nullptr);
    if (mode == "pocketsphinx") {
        PocketsphinxEngine engine(model, grammar);
        return SpeechHelperServer::serve(STDIN_FILENO, replies, {true, "pocketsphinx", {}}, &engine);
    }
    EchoEngine engine(mode == "hang", mode == "hang-once" ? marker : std::string());
    return SpeechHelperServer::serve(STDIN_FILENO, replies, {true, "echo", {}}, &engine);
}
