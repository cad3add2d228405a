// Captured buffers to mono floats, rate conversion, the input level and the
// cutting of long recordings.
#include "Features/SpeechToText/AudioConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace AudioConversion;

namespace {

// Copies the values' memory as it stands, so the bytes are in the machine's own order. Three int16
// values give six bytes.
template <typename T>
std::vector<unsigned char> bytesOf(const std::vector<T>& values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Converts at a fixed 48000 Hz and hands back only the samples. When nothing was converted it
// records a failure and returns an empty vector, so a caller must compare sizes before it indexes
// the result.
std::vector<float> mono(const std::vector<unsigned char>& bytes, PcmSampleType type, int channels)
{
    const auto chunk = extractMonoSamples(bytes.data(), bytes.size(), {type, channels, 48000});
    // A fatal ASSERT returns without a value and can't be used in a function that returns a
    // vector, hence EXPECT here and the explicit check after it.
    EXPECT_TRUE(chunk.has_value());
    if (!chunk)
        return {};
    EXPECT_EQ(chunk->sampleRate, 48000);
    return chunk->monoSamples;
}

} // namespace

TEST(MonoConversion, EachSampleLayoutGivesTheChannelAverageAtFullScale)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        PcmSampleType type;
        int channels;
        std::vector<float> expected;
    };
    // Integers are scaled to floats and each frame's channels are averaged. For 16 bits the
    // divisor is 32767, so 32767 gives exactly 1 and -32768 gives -1.0000305, slightly beyond full
    // scale. For 32 bits, 1 << 30 is half of 2^31 and gives 0.5. The stereo frame (0.5, -0.25)
    // gives 0.25 / 2 = 0.125.
    const Case cases[] = {
        {"mono float as it is", bytesOf<float>({0.5f, -0.25f, 1.0f}), PcmSampleType::float32, 1, {0.5f, -0.25f, 1.0f}},
        {"stereo float frame (0.5, -0.25)", bytesOf<float>({0.5f, -0.25f, 1.0f, 0.0f}), PcmSampleType::float32, 2, {0.125f, 0.5f}},
        {"three channels", bytesOf<float>({0.3f, 0.3f, 0.6f}), PcmSampleType::float32, 3, {0.4f}},
        {"16-bit full scale", bytesOf<std::int16_t>({32767, -32768, 0}), PcmSampleType::int16, 1, {1.0f, -1.0000305f, 0.0f}},
        {"16-bit stereo at full scale", bytesOf<std::int16_t>({32767, 32767}), PcmSampleType::int16, 2, {1.0f}},
        {"32-bit integer", bytesOf<std::int32_t>({1 << 30, -(1 << 30)}), PcmSampleType::int32, 1, {0.5f, -0.5f}},
        {"32-bit stereo", bytesOf<std::int32_t>({1 << 30, 0}), PcmSampleType::int32, 2, {0.25f}},
        {"a channel count of 0 counts as mono", bytesOf<float>({0.75f}), PcmSampleType::float32, 0, {0.75f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> got = mono(c.bytes, c.type, c.channels);
        // Fatal, because the loop below indexes both vectors by the size of one.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6) << "frame " << i;
    }
}

TEST(MonoConversion, ReadsOnlyWholeFramesAndDropsWhatItCannotConvert)
{
    // A stereo 16-bit buffer cut inside its third frame: two frames, and
    // nothing read past the end.
    const std::vector<unsigned char> bytes = bytesOf<std::int16_t>({100, 100, 200, 200, 300});
    const auto chunk = extractMonoSamples(bytes.data(), bytes.size(), {PcmSampleType::int16, 2, 16000});
    ASSERT_TRUE(chunk);
    // Ten bytes at four bytes per stereo frame make two frames, with two bytes left over.
    EXPECT_EQ(chunk->monoSamples.size(), 2u);

    // A buffer of zero frames is still a chunk.
    const auto empty = extractMonoSamples(bytes.data(), 0, {PcmSampleType::float32, 1, 44100});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->monoSamples.empty());
    EXPECT_EQ(empty->sampleRate, 44100);

    // 8-bit, 24-bit and 64-bit float have no PcmSampleType of their own.
    EXPECT_FALSE(extractMonoSamples(bytes.data(), bytes.size(), {PcmSampleType::unsupported, 1, 16000}));

    // Samples that don't start on their own alignment (a buffer at an odd
    // address) convert the same.
    std::vector<unsigned char> shifted(1 + 4 * sizeof(float));
    const std::vector<unsigned char> stereo = bytesOf<float>({0.5f, -0.25f, 1.0f, 0.0f});
    // The copy starts one byte into the vector's storage, so no float lies on a four-byte
    // boundary. Code that read through a float pointer instead of copying bytes would make
    // misaligned reads here.
    std::memcpy(shifted.data() + 1, stereo.data(), stereo.size());
    const auto odd = extractMonoSamples(shifted.data() + 1, stereo.size(), {PcmSampleType::float32, 2, 16000});
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->monoSamples.size(), 2u);
    EXPECT_FLOAT_EQ(odd->monoSamples[0], 0.125f);
}

TEST(Resampling, CountsAndPositionsFollowTheRates)
{
    EXPECT_TRUE(resample({}, 48000, 16000).empty());
    // One sample at a third of the rate is a third of an output sample, and the count rounds down
    // to 0.
    EXPECT_TRUE(resample(std::vector<float>{0.5f}, 48000, 16000).empty()) << "less than one output sample";

    std::vector<float> ramp(48000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i % 997) / 997.0f;
    // With a step of exactly 3 each output falls on an input sample, so nothing is interpolated.
    // The ramp restarts every 997 samples, which is no multiple of 3, so a shifted position shows
    // up. A filter that mixed in neighbours would fail this too.
    const std::vector<float> down = resample(ramp, 48000, 16000);
    ASSERT_EQ(down.size(), 16000u);
    for (size_t i = 0; i < down.size(); ++i)
        ASSERT_FLOAT_EQ(down[i], ramp[3 * i]) << "output " << i << " is input " << 3 * i;

    // The step is 2.75625 here, not a whole number, and one second must still give exactly 16000
    // samples.
    EXPECT_EQ(resample(std::vector<float>(44100, 0.1f), 44100, 16000).size(), 16000u);

    std::vector<float> low(8000);
    for (size_t i = 0; i < low.size(); ++i)
        low[i] = float(i) / 8000.0f;
    // The step is 0.5, so output 1 lies at position 0.5 between two inputs. The last output,
    // 15999, lies at 7999.5, past the last input at 7999, and takes that input's value.
    const std::vector<float> up = resample(low, 8000, 16000);
    ASSERT_EQ(up.size(), 16000u);
    EXPECT_FLOAT_EQ(up[1], (low[0] + low[1]) / 2) << "halfway between the first two";
    EXPECT_FLOAT_EQ(up.back(), low.back());
}

TEST(Resampling, StaysExactAtTheEndOfAFiveMinuteRecording)
{
    // 300 s at 44.1 kHz: positions near 13 million need more than a float's
    // 24 bits to keep their fraction. A saw of period 64 makes any lost
    // fraction visible.
    const size_t count = 44100 * 300;
    std::vector<float> saw(count);
    for (size_t i = 0; i < count; ++i)
        saw[i] = float(i % 64) / 64.0f;
    const std::vector<float> out = resample(saw, 44100, 16000);
    ASSERT_EQ(out.size(), 16000u * 300);
    const double step = 44100.0 / 16000.0;
    int checked = 0;
    // Only the tail is checked, where positions are largest: output 4,780,000 lies at 13,174,875.
    // Floats of that size are a whole 1 apart, so a float position would have no fraction left,
    // and the saw's slope of 1/64 per sample turns that into errors well above 1e-4.
    for (size_t i = out.size() - 20000; i < out.size(); ++i) {
        const double position = double(i) * step;
        const auto k = size_t(position);
        if (k % 64 == 63 || k + 1 >= count)
            continue; // the saw's jump
        const double expected = saw[k] + (position - double(k)) * (saw[k + 1] - saw[k]);
        ASSERT_NEAR(out[i], expected, 1e-4) << "output " << i;
        ++checked;
    }
    // Keeps the test from passing with nearly everything skipped. About one output in 64 falls on
    // the jump, so some 19,700 of the 20,000 should be compared.
    EXPECT_GT(checked, 15000);
}

TEST(Resampling, EngineRateToleranceIsOneHertz)
{
    EXPECT_TRUE(isEngineRate(16000));
    EXPECT_TRUE(isEngineRate(16000.5));
    EXPECT_TRUE(isEngineRate(15999.0));
    EXPECT_FALSE(isEngineRate(16001.5));
    EXPECT_FALSE(isEngineRate(48000));
}

// A steady 0.01 gives 20 * 0.01 = 0.2, and 0.05 already reaches the cap of 1. The pair 0.9 and
// -0.9 has a mean of 0 but a root mean square of 0.9, so a plain average would fail. Empty input
// gives 0 rather than a division by zero.
TEST(InputLevel, IsTwentyTimesTheRootMeanSquareAtMostOne)
{
    EXPECT_EQ(level({}), 0.0f);
    EXPECT_EQ(level(std::vector<float>(480, 0.0f)), 0.0f);
    EXPECT_NEAR(level(std::vector<float>(480, 0.01f)), 0.2f, 1e-5);
    EXPECT_EQ(level(std::vector<float>(480, 0.05f)), 1.0f);
    EXPECT_EQ(level(std::vector<float>{0.9f, -0.9f}), 1.0f);
}

TEST(QuietFrameSplitting, CutsLongSpeechInItsPausesAndLosesNothing)
{
    // 70 s of "speech" (a loud tone) with two pauses of 0.4 s at 20 s and
    // 45 s; a window of 29 s.
    const size_t rate = 16000;
    std::vector<float> samples(70 * rate);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(double(i) * 0.3));
    auto silence = [&](double at) {
        for (size_t i = size_t(at * rate); i < size_t((at + 0.4) * rate); ++i)
            samples[i] = 0;
    };
    silence(20.0);
    silence(45.0);
    const size_t window = 29 * rate;
    // The first window reaches to 29 s and holds the pause at 20 s. The second, starting there,
    // reaches to about 49 s and holds the one at 45 s. The remaining 25 s or so fit one window,
    // which makes three pieces.
    const std::vector<Piece> pieces = splitAtQuietFrames(samples, window);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces.front().begin, 0u);
    EXPECT_EQ(pieces.back().end, samples.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].end - pieces[i].begin, window);
        if (i > 0) {
            EXPECT_EQ(pieces[i].begin, pieces[i - 1].end) << "contiguous";
        }
    }
    EXPECT_GE(pieces[0].end, 20 * rate);
    EXPECT_LE(pieces[0].end, size_t(20.4 * rate)) << "the first cut lies in the first pause";
    EXPECT_GE(pieces[1].end, 45 * rate);
    EXPECT_LE(pieces[1].end, size_t(45.4 * rate)) << "the second cut lies in the second pause";
}

TEST(QuietFrameSplitting, ShortAudioIsOnePieceAndEvenNoiseStillFitsTheWindow)
{
    const std::vector<float> shortClip(16000, 0.3f);
    const std::vector<Piece> one = splitAtQuietFrames(shortClip, 29 * 16000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].end, shortClip.size());
    // Empty input gives no piece at all, not one empty piece.
    EXPECT_TRUE(splitAtQuietFrames({}, 100).empty());

    // No pause anywhere: pieces still never exceed the window.
    std::vector<float> noise(100000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = float((i * 7919) % 1000) / 1000.0f - 0.5f;
    // Holds the end of the previous piece. Each piece must begin there, and the last must end at
    // the input's size, so gaps, overlaps and a lost tail all fail.
    size_t covered = 0;
    for (const Piece& piece : splitAtQuietFrames(noise, 16000)) {
        EXPECT_LE(piece.end - piece.begin, 16000u);
        EXPECT_EQ(piece.begin, covered);
        covered = piece.end;
    }
    EXPECT_EQ(covered, noise.size());
}
