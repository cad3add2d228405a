#pragma once

// The messages between Kelm and its speech helper (kelm-speech), over the
// helper's standard input and output. Each message is a 16-byte header
// (magic, type, payload length) and its payload:
//   - a field list: key, NUL, value, NUL, repeated (hello, load, loaded,
//     transcript);
//   - or, for transcribe, the samples as 32-bit floats, 16 kHz mono.
// Both ends run on the same machine, so numbers travel in its byte order.
// Plain C++: the helper stays free of Qt.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace SpeechWire {

inline constexpr std::uint32_t magic = 0x3150534B; // "KSP1"
inline constexpr std::size_t headerSize = 16;
// A recording is at most 300 s; 16 kHz floats of that are 19.2 MB.
inline constexpr std::uint64_t maxPayload = 64ull * 1024 * 1024;
// The rate of the samples in a transcribe message.
inline constexpr int sampleRate = 16000;

enum class MessageType : std::uint32_t {
    hello = 1,      // helper → Kelm, once at start: ok, version, error
    load = 2,       // Kelm → helper: engine and model files
    loaded = 3,     // helper → Kelm: ok, error
    transcribe = 4, // Kelm → helper: samples
    transcript = 5, // helper → Kelm: ok, text, error, not_initialized
};

using Fields = std::map<std::string, std::string>;

struct Header {
    std::uint32_t magic = SpeechWire::magic;
    MessageType type = MessageType::hello;
    std::uint64_t length = 0;
};

std::string encodeHeader(MessageType type, std::uint64_t length);
// Nothing when the bytes are no header of this protocol or announce a
// payload above maxPayload.
std::optional<Header> decodeHeader(std::string_view bytes);

std::string encodeFields(const Fields& fields);
// Nothing when the payload is not a whole list (an odd count of strings, or
// no final NUL).
std::optional<Fields> decodeFields(std::string_view payload);

// A whole message: header and payload.
std::string encodeMessage(MessageType type, const Fields& fields);

// The value of `key`, or the empty text.
std::string field(const Fields& fields, const std::string& key);

} // namespace SpeechWire
