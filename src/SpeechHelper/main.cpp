// kelm-speech: Kelm's speech helper. Kelm starts it when a speech model is
// loaded and talks to it over its standard input and output (SpeechWire.h),
// so that an engine fault or a bad model file ends this process, not Kelm,
// and unloading a model gives its memory back.
//   kelm-speech [--library-dir DIR]
// The sherpa-onnx libraries are looked for in DIR, by default the folder of
// this program.
#include "SpeechHelper/SherpaEngine.h"
#include "SpeechHelper/SpeechHelperServer.h"

#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

std::string ownFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string p(path, std::size_t(n));
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

} // namespace

int main(int argc, char** argv)
{
    std::string libraryDir = ownFolder();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--library-dir") == 0 && i + 1 < argc)
            libraryDir = argv[++i];
    }
    const int replies = SpeechHelperServer::takeReplyChannel();
    if (replies < 0)
        return 1;
    SherpaEngine engine;
    const HelperGreeting greeting = engine.open(libraryDir);
    return SpeechHelperServer::serve(STDIN_FILENO, replies, greeting, &engine);
}
