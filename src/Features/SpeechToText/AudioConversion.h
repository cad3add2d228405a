#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// How the samples of one captured buffer are laid out: interleaved frames of
// `channels` samples of one type.
enum class PcmSampleType { float32, int16, int32, unsupported };

struct PcmLayout {
    PcmSampleType type = PcmSampleType::unsupported;
    int channels = 1;
    double sampleRate = 0;
};

// One captured buffer as mono 32-bit floats (full scale about -1 to 1) at
// the device's own rate.
struct CapturedAudioChunk {
    std::vector<float> monoSamples;
    double sampleRate = 0;
};

// Sample conversions of speech-to-text: captured buffers to mono floats, any
// rate to the engines' 16 kHz, the input level, and the cutting of long
// recordings into pieces an engine can take.
namespace AudioConversion {

inline constexpr double engineSampleRate = 16000;

// The buffer's frames averaged to mono: float as it is, 16-bit integers
// times 1/32767, 32-bit integers times 2^-31, the channels summed and
// divided by their count. Only whole frames inside `bytes` are read. Nothing
// for a sample type it does not take (8-bit, 24-bit, 64-bit float).
std::optional<CapturedAudioChunk> extractMonoSamples(const void* data, std::size_t bytes, const PcmLayout& layout);

// Linear-interpolation rate conversion; positions in double precision, so
// that long recordings stay exact. floor(count × to ÷ from) samples, the
// last ones taking the last input sample.
std::vector<float> resample(std::span<const float> samples, double from, double to);

// Whether samples at `rate` go to an engine as they are (within 1 Hz of
// 16 kHz).
bool isEngineRate(double rate);

// The input level of a chunk: root mean square × 20, at most 1; 0 for no
// samples.
float level(std::span<const float> samples);

// Where to cut `samples` so that no piece is longer than `window` samples:
// each cut lies in the quietest 20 ms frame of the second half of its
// window (the latest of equally quiet ones), so words are rarely split. The
// pieces are [begin, end) ranges that cover every sample once, in order.
struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<Piece> splitAtQuietFrames(std::span<const float> samples, std::size_t window,
                                      std::size_t frame = 320);

} // namespace AudioConversion
