/*
 * Turns a sentence into samples and plays samples into a FIFO at the pace of a microphone. speak()
 * has espeak-ng write a WAV file and sox convert it to raw signed 16-bit samples, and silence()
 * makes zeros in the same layout, so the two can be joined in one vector. A Speaker takes such a
 * vector and writes it from a thread of its own. Raw samples carry no format, so the rate and
 * channels used to make them must be those of the microphone they are sent to.
 */
#include "VirtualMicrophone.h"

#include <QFile>
#include <QProcess>

#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

VirtualMic defaultMic()
{
    return {qEnvironmentVariable("KELM_TEST_MIC_FIFO"), 16000, 1, QStringLiteral("kelm_mic")};
}

VirtualMic stereoMic()
{
    return {qEnvironmentVariable("KELM_TEST_MIC48_FIFO"), 48000, 2, QStringLiteral("kelm_mic48")};
}

std::vector<std::int16_t> speak(const QString& sentence, const QTemporaryDir& dir, int rate, int channels)
{
    const QString wav = dir.filePath(QStringLiteral("say.wav"));
    const QString raw = dir.filePath(QStringLiteral("say.raw"));
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                                         QStringLiteral("150"), QStringLiteral("-w"), wav, sentence}) != 0)
        return {};
    if (QProcess::execute(QStringLiteral("sox"), {wav, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                                                  QString::number(rate), QStringLiteral("-c"), QString::number(channels),
                                                  QStringLiteral("-e"), QStringLiteral("signed"), QStringLiteral("-b"),
                                                  QStringLiteral("16"), raw}) != 0)
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

std::vector<std::int16_t> silence(double seconds, int rate, int channels)
{
    // The frame count is cut to a whole number before the channels multiply it, so stereo stays
    // paired: 0.5 s at 48000 Hz gives 24000 frames and 48000 samples.
    return std::vector<std::int16_t>(std::size_t(seconds * rate) * std::size_t(channels), 0);
}

Speaker::Speaker(std::vector<std::int16_t> samples, const VirtualMic& mic)
    : m_thread([samples = std::move(samples), mic] {
        // Opening a FIFO for writing waits until something reads it, so join() waits for that too.
        const int fd = ::open(mic.fifo.toLocal8Bit().constData(), O_WRONLY);
        if (fd < 0)
            return;
        // 20 ms at a time, in real time, as a microphone delivers.
        const std::size_t block = std::size_t(mic.rate / 50 * mic.channels);
        // A block is 320 samples for the 16 kHz mono microphone and 48000 / 50 * 2 = 1920 for the
        // stereo one; the last may be shorter.
        for (std::size_t at = 0; at < samples.size(); at += block) {
            const std::size_t n = std::min(block, samples.size() - at);
            if (::write(fd, samples.data() + at, n * 2) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    })
{
}
