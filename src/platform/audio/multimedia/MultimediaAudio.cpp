/*
 * Records microphones through Qt Multimedia and lists them for the audio module. Each input owns a
 * thread and a recorder moved to it; starting and stopping are blocking calls onto that thread, so
 * the source is opened, read and closed there. Buffers go from the source's stream to the caller's
 * handler on the same thread. A handler must therefore not start or stop its own input: the
 * blocking call would wait for itself.
 */
#include "platform/audio/AudioDevices.h"

#include "Core/Modules/Modules.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QThread>

#include <optional>

namespace {

// A format outside the four listed ones becomes `unknown`; it is no error here.
AudioSampleType sampleType(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8: return AudioSampleType::uint8;
    case QAudioFormat::Int16: return AudioSampleType::int16;
    case QAudioFormat::Int32: return AudioSampleType::int32;
    case QAudioFormat::Float: return AudioSampleType::float32;
    default: return AudioSampleType::unknown;
    }
}

// Lives on the recording thread.
class Recorder : public QObject {
public:
    std::optional<AudioInputStartError> open(const QAudioDevice& device, AudioInput::BufferHandler handler)
    {
        // Closing first makes a second open a restart: the old source is gone before its members
        // are overwritten.
        close();
        const QAudioFormat native = device.preferredFormat();
        m_format = {sampleType(native.sampleFormat()), native.channelCount(), double(native.sampleRate())};
        m_handler = std::move(handler);
        // The buffer set below holds 100000 microseconds: at 48 kHz, stereo float, that is 4800
        // frames of 8 bytes, 38400 bytes.
        m_source = new QAudioSource(device, native, this);
        // Small buffers: the level meter follows the voice closely.
        m_source->setBufferSize(native.bytesForDuration(100000));
        m_stream = m_source->start();
        if (m_source->error() != QAudio::NoError) {
            close();
            return AudioInputStartError::openFailed;
        }
        if (!m_stream) {
            close();
            return AudioInputStartError::noStream;
        }
        connect(m_stream, &QIODevice::readyRead, this, [this] { deliver(); });
        return std::nullopt;
    }

    void close()
    {
        if (m_stream)
            disconnect(m_stream, nullptr, this, nullptr);
        // The stream belongs to the source, so it is only forgotten here and goes with the source.
        m_stream = nullptr;
        if (m_source) {
            m_source->stop();
            delete m_source;
            m_source = nullptr;
        }
        m_handler = nullptr;
    }

private:
    void deliver()
    {
        if (!m_stream || !m_handler)
            return;
        const QByteArray bytes = m_stream->readAll();
        if (!bytes.isEmpty())
            m_handler(bytes.constData(), bytes.size(), m_format);
    }

    QAudioSource* m_source = nullptr;
    QIODevice* m_stream = nullptr;
    AudioInput::BufferHandler m_handler;
    AudioStreamFormat m_format;
};

class QtAudioInput : public AudioInput {
public:
    QtAudioInput()
    {
        m_thread.setObjectName(QStringLiteral("io.kelm.Kelm.capture.samples"));
        m_thread.start();
        // Only an object without a parent can be moved; the source created later in open() then
        // belongs to this thread too.
        m_recorder.moveToThread(&m_thread);
    }

    ~QtAudioInput() override
    {
        // The source must be closed while the thread's event loop still runs; after quit() the
        // blocking call would never be answered.
        stop();
        m_thread.quit();
        m_thread.wait();
    }

    std::optional<AudioInputStartError> start(const QString& deviceId, BufferHandler handler) override
    {
        QAudioDevice device;
        if (deviceId.isEmpty()) {
            device = QMediaDevices::defaultAudioInput();
        } else {
            for (const QAudioDevice& candidate : QMediaDevices::audioInputs()) {
                if (QString::fromUtf8(candidate.id()) == deviceId) {
                    device = candidate;
                    break;
                }
            }
        }
        // Reached with a null device when the id matches no present microphone, or when there is
        // no default input.
        if (device.isNull())
            return AudioInputStartError::deviceUnavailable;
        // The lambda may capture locals by reference because the call returns only after it has
        // run.
        std::optional<AudioInputStartError> result;
        QMetaObject::invokeMethod(
            &m_recorder, [&] { result = m_recorder.open(device, std::move(handler)); }, Qt::BlockingQueuedConnection);
        return result;
    }

    void stop() override
    {
        // Deliveries run on the same thread as this close, so none is under way or can follow once
        // the call returns.
        QMetaObject::invokeMethod(&m_recorder, [this] { m_recorder.close(); }, Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    Recorder m_recorder;
};


// The audio module: devices and recording through Qt Multimedia. Each
// recorder runs on a thread of its own; the buffers are read and handed on
// there.
class MultimediaAudio : public AudioModule {
public:
    using Interface = AudioModule;
    QStringList inputDeviceIDs() override
    {
        QStringList ids;
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            ids << QString::fromUtf8(device.id());
        return ids;
    }

    QList<AudioInputDeviceInfo> inputDevices() override
    {
        QList<AudioInputDeviceInfo> devices;
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            devices.append({QString::fromUtf8(device.id()), device.description()});
        return devices;
    }

    std::unique_ptr<AudioInput> createInput() override { return std::make_unique<QtAudioInput>(); }
};

} // namespace

KELM_MODULE(audio, MultimediaAudio)
