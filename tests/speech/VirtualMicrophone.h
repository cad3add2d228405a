#pragma once
// The test session's virtual microphones (PulseAudio pipe sources, see
// scripts/test-session.sh): what is written into a FIFO is what that
// microphone hears; the default one runs at 16 kHz mono, the other at 48 kHz
// stereo. Also espeak-ng's voice as samples to feed them.
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <thread>
#include <vector>

// One virtual microphone: its FIFO and its format.
struct VirtualMic {
    QString fifo;
    int rate = 16000;
    int channels = 1;
    QString name; // part of its device id
};

VirtualMic defaultMic();
VirtualMic stereoMic();

// espeak-ng's voice for `sentence` as raw s16le samples at `rate`, with
// `channels` interleaved (empty when espeak-ng or sox failed).
std::vector<std::int16_t> speak(const QString& sentence, const QTemporaryDir& dir, int rate = 16000, int channels = 1);
std::vector<std::int16_t> silence(double seconds, int rate = 16000, int channels = 1);

// Writes what a microphone hears at its own pace, on a thread of its own;
// done when destroyed (or when join() returns).
class Speaker {
public:
    explicit Speaker(std::vector<std::int16_t> samples, const VirtualMic& mic = defaultMic());
    ~Speaker() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};
