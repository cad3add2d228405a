/*
 * Turns raw capture buffers into mono floats, changes their sample rate, measures their level and
 * picks the places to cut long recordings. The functions keep no state and do not call one
 * another, so the caller chains them. Each reads the caller's samples in place and returns a new
 * result. Inside extractMonoSamples the layout picks a sample type and scale, then one of two
 * mixing loops fills the chunk.
 */
#include "Features/SpeechToText/AudioConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace AudioConversion {
namespace {

// Copies the bytes instead of dereferencing a T pointer, because a capture buffer may start at an
// address that is not aligned for T.
template <typename T>
T load(const unsigned char* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Sums the channels of each frame into `out`, scaled.
template <typename T>
void mixDown(const unsigned char* data, std::size_t frames, int channels, float scale, float* out)
{
    // Bytes from one frame to the next: 4 for 16-bit stereo.
    const std::size_t stride = sizeof(T) * std::size_t(channels);
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i)
            out[i] = float(load<T>(data + i * stride)) * scale;
        return;
    }
    const float divisor = float(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = data + i * stride;
        // Samples become floats before they are added, so loud integer channels cannot overflow
        // the sum. A 16-bit frame of 16384 and 0 gives 16384 / 32767 / 2, about 0.25.
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += float(load<T>(frame + std::size_t(c) * sizeof(T)));
        out[i] = sum * scale / divisor;
    }
}

// The common stereo case, in a loop the compiler vectorises.
template <typename T>
void mixDownStereo(const T* data, std::size_t frames, float scale, float* out)
{
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = (float(data[2 * i]) + float(data[2 * i + 1])) * scale / 2.0f;
}

} // namespace

// Returns nullopt only for an unsupported type. Null data or less than one whole frame still gives
// a chunk, with the sample rate set and no samples.
std::optional<CapturedAudioChunk> extractMonoSamples(const void* data, std::size_t bytes, const PcmLayout& layout)
{
    std::size_t sampleSize = 0;
    float scale = 1;
    switch (layout.type) {
    case PcmSampleType::float32: sampleSize = 4; break;
    case PcmSampleType::int16: sampleSize = 2; scale = 1.0f / 32767.0f; break;
    case PcmSampleType::int32: sampleSize = 4; scale = 1.0f / 2147483648.0f; break;
    case PcmSampleType::unsupported: return std::nullopt;
    }
    // A channel count of zero or less counts as mono, which also keeps the division below from
    // dividing by zero.
    const int channels = std::max(1, layout.channels);
    // The division drops a trailing partial frame: 10 bytes of 16-bit stereo are 2 frames, and the
    // last 2 bytes are not read.
    const std::size_t frames = data ? bytes / (sampleSize * std::size_t(channels)) : 0;
    CapturedAudioChunk chunk;
    chunk.sampleRate = layout.sampleRate;
    chunk.monoSamples.resize(frames);
    if (frames == 0)
        return chunk;
    const auto* bytesIn = static_cast<const unsigned char*>(data);
    float* out = chunk.monoSamples.data();
    // The stereo loop reads through a typed pointer, so it needs an aligned address; other buffers
    // take the bytewise path with the same arithmetic.
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % sampleSize == 0;
    switch (layout.type) {
    case PcmSampleType::float32:
        if (channels == 2 && aligned)
            mixDownStereo(static_cast<const float*>(data), frames, 1.0f, out);
        else
            mixDown<float>(bytesIn, frames, channels, 1.0f, out);
        break;
    case PcmSampleType::int16:
        if (channels == 2 && aligned)
            mixDownStereo(static_cast<const std::int16_t*>(data), frames, scale, out);
        else
            mixDown<std::int16_t>(bytesIn, frames, channels, scale, out);
        break;
    case PcmSampleType::int32:
        mixDown<std::int32_t>(bytesIn, frames, channels, scale, out);
        break;
    case PcmSampleType::unsupported:
        break;
    }
    return chunk;
}

std::vector<float> resample(std::span<const float> samples, double from, double to)
{
    // Written as a negated comparison so that a NaN rate is refused too.
    if (samples.empty() || !(from > 0) || !(to > 0))
        return {};
    const double exactCount = double(samples.size()) * to / from;
    // Checked before the cast below, since converting an infinite or NaN double to an integer is
    // undefined.
    if (!std::isfinite(exactCount) || exactCount < 1)
        return {};
    const auto count = std::size_t(std::floor(exactCount));
    std::vector<float> out(count);
    const std::size_t last = samples.size() - 1;
    const float* in = samples.data();

    // Whole-number rates (every device rate is one): the position i × from ÷
    // to is stepped exactly as an integer part and a remainder, with no
    // rounding at any length and no division per sample.
    const auto whole = [](double rate) { return rate == std::floor(rate) && rate < 1e9; };
    if (whole(from) && whole(to)) {
        const auto num = std::uint64_t(from);
        const auto den = std::uint64_t(to);
        // From 44100 to 16000 each step is 2 whole samples and 12100/16000. Output 1 reads at 2 +
        // 12100/16000; for output 2 the rest reaches 24200, carries one and leaves 5 + 8200/16000.
        const std::uint64_t stepWhole = num / den;
        const std::uint64_t stepRest = num % den;
        const float perRest = 1.0f / float(den);
        std::uint64_t k = 0, rest = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Interpolation reads in[k + 1], so from the last input sample on that sample is
            // repeated. Two samples doubled in rate give positions 0, 0.5, 1 and 1.5, and the
            // final two take in[1].
            if (k >= last) {
                out[i] = in[last];
            } else {
                const float fraction = float(rest) * perRest;
                out[i] = in[k] + fraction * (in[k + 1] - in[k]);
            }
            k += stepWhole;
            rest += stepRest;
            if (rest >= den) {
                rest -= den;
                ++k;
            }
        }
        return out;
    }

    const double step = from / to;
    for (std::size_t i = 0; i < count; ++i) {
        const double position = double(i) * step;
        const auto k = std::size_t(position);
        if (k >= last) {
            out[i] = in[last];
            continue;
        }
        const float fraction = float(position - double(k));
        out[i] = in[k] + fraction * (in[k + 1] - in[k]);
    }
    return out;
}

bool isEngineRate(double rate)
{
    return std::abs(rate - engineSampleRate) <= 1.0;
}

float level(std::span<const float> samples)
{
    if (samples.empty())
        return 0;
    float sum = 0;
    for (float s : samples)
        sum += s * s;
    const float rms = std::sqrt(sum / float(samples.size()));
    // An RMS of 0.01 shows as 0.2, and anything from 0.05 up as full level.
    return std::min(rms * 20.0f, 1.0f);
}

std::vector<Piece> splitAtQuietFrames(std::span<const float> samples, std::size_t window, std::size_t frame)
{
    std::vector<Piece> pieces;
    const std::size_t count = samples.size();
    if (count == 0)
        return pieces;
    if (window == 0)
        window = count;
    frame = std::max<std::size_t>(1, frame);
    std::size_t begin = 0;
    // Every cut lies after begin and at most window samples past it, so the loop ends and no piece
    // is too long. With 2000 samples, a window of 1000 and a frame of 320, the pieces end at 660,
    // 1320 and 2000.
    while (count - begin > window) {
        std::size_t cut = begin + window;
        // A window shorter than two frames has no room for a full frame in its second half, so it
        // is cut at its very end.
        if (window >= 2 * frame) {
            double quietest = -1;
            for (std::size_t f = begin + window / 2; f + frame <= begin + window; f += frame) {
                double energy = 0;
                for (std::size_t i = f; i < f + frame; ++i)
                    energy += double(samples[i]) * samples[i];
                // A negative value means no frame has been measured yet; "<=" lets a later frame
                // win a tie, which keeps pieces long.
                if (quietest < 0 || energy <= quietest) {
                    quietest = energy;
                    cut = f + frame / 2;
                }
            }
        }
        pieces.push_back({begin, cut});
        begin = cut;
    }
    pieces.push_back({begin, count});
    return pieces;
}

} // namespace AudioConversion
