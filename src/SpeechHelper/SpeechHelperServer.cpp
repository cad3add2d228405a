/*
 * Runs the request loop over two file descriptors: send the greeting, then read a header, read its
 * payload, call the engine and write one reply before reading on. The pipe has no way to
 * resynchronise, so a malformed message ends the loop instead of being skipped. The exit codes are
 * 0 for ended input, 1 for a failed reply, 2 for an engine that can't serve and 3 for a protocol
 * error.
 */
#include "SpeechHelper/SpeechHelperServer.h"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace SpeechHelperServer {
namespace {

bool readExact(int fd, void* into, std::size_t size)
{
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        // A pipe may deliver fewer bytes than asked for, so a large sample payload takes many
        // reads.
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of input, so a message cut off halfway is treated like a read error.
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

bool reply(int fd, SpeechWire::MessageType type, const SpeechWire::Fields& fields)
{
    return writeAll(fd, SpeechWire::encodeMessage(type, fields));
}

const char* flag(bool value) { return value ? "1" : "0"; }

} // namespace

int takeReplyChannel()
{
    // The helper ends with Kelm, even when Kelm is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // With the signal ignored, writing to a closed pipe fails with EPIPE, and serve can return 1
    // instead of being killed.
    std::signal(SIGPIPE, SIG_IGN);
    // The 3 is the lowest descriptor allowed, which keeps the copy clear of the standard streams.
    const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (replies >= 0)
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return replies;
}

int serve(int inFd, int replyFd, const HelperGreeting& greeting, SpeechEngine* engine)
{
    if (!reply(replyFd, SpeechWire::MessageType::hello,
               {{"ok", flag(greeting.ok)}, {"version", greeting.version}, {"error", greeting.error}}))
        return 1;
    // The greeting goes out first, so the other side learns the reason before the exit.
    if (!greeting.ok || !engine)
        return 2;

    std::string headerBytes(SpeechWire::headerSize, '\0');
    std::vector<float> samples;
    std::string payload;
    for (;;) {
        if (!readExact(inFd, headerBytes.data(), headerBytes.size()))
            return 0; // Kelm closed the pipe: done
        const std::optional<SpeechWire::Header> header = SpeechWire::decodeHeader(headerBytes);
        if (!header)
            return 3;
        switch (header->type) {
        case SpeechWire::MessageType::load: {
            payload.assign(header->length, '\0');
            if (!readExact(inFd, payload.data(), payload.size()))
                return 0;
            const std::optional<SpeechWire::Fields> request = SpeechWire::decodeFields(payload);
            if (!request)
                return 3;
            // A failed load is only reported; the loop goes on, and another load may follow.
            const std::string error = engine->load(*request);
            if (!reply(replyFd, SpeechWire::MessageType::loaded, {{"ok", flag(error.empty())}, {"error", error}}))
                return 1;
            break;
        }
        case SpeechWire::MessageType::transcribe: {
            // A length of 10, for example, would leave half a float.
            if (header->length % sizeof(float) != 0)
                return 3;
            samples.resize(header->length / sizeof(float));
            if (!readExact(inFd, samples.data(), header->length))
                return 0;
            const SpeechEngine::Result result = engine->transcribe(samples.data(), samples.size());
            if (!reply(replyFd, SpeechWire::MessageType::transcript,
                       {{"ok", flag(result.ok)},
                        {"text", result.text},
                        {"error", result.error},
                        {"not_initialized", flag(result.notInitialized)}}))
                return 1;
            break;
        }
        // The remaining types are the helper's own replies and are not accepted as requests.
        default:
            return 3;
        }
    }
}

} // namespace SpeechHelperServer
