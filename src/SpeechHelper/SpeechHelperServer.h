#pragma once

// The speech helper's side of the pipe: it greets Kelm once, then answers
// load and transcribe requests one at a time until its input ends. The
// recognition itself is a SpeechEngine (sherpa-onnx in kelm-speech; tests
// plug in engines of their own).

#include "SpeechHelper/SpeechWire.h"

#include <cstddef>
#include <string>

class SpeechEngine {
public:
    struct Result {
        bool ok = false;
        std::string text;
        std::string error;
        bool notInitialized = false; // transcribe before a successful load
    };

    virtual ~SpeechEngine() = default;
    // Loads the model that the request's fields name; the error text, or
    // the empty text on success.
    virtual std::string load(const SpeechWire::Fields& request) = 0;
    // Recognises 16 kHz mono samples.
    virtual Result transcribe(const float* samples, std::size_t count) = 0;
};

struct HelperGreeting {
    bool ok = false;
    std::string version; // of the engine library
    std::string error;   // why the engine can't serve, when not ok
};

namespace SpeechHelperServer {

// Keeps the protocol's output away from libraries that print: returns a
// private copy of standard output for replies and points standard output at
// standard error. Also ties the helper's life to its parent's.
int takeReplyChannel();

// Sends the greeting and, when it is ok, serves requests from `inFd` until
// it ends. Returns the process exit code (0 when the input ended cleanly).
int serve(int inFd, int replyFd, const HelperGreeting& greeting, SpeechEngine* engine);

} // namespace SpeechHelperServer
