/*
 * Talks to one helper process over its standard streams: requests go to its input, framed answers
 * come back on its output, and the tail of its error stream is kept to explain a bad end. A
 * request sets m_expected and clears m_reply, writes its message, then waits in awaitReply for
 * replyArrived. Both readReplies and ended fill m_reply and emit that signal, so a waiting request
 * gets either an answer or the reason the helper is gone. There is one slot for the expected type
 * and one for the reply, so requests must not overlap.
 */
#include "Features/SpeechToText/SpeechHelperProcess.h"

#include "Core/Text/ControlCharacters.h"

#include <QCoro/QCoroSignal>

#include <cstring>

namespace {

constexpr qsizetype diagnosticsKept = 4096;

} // namespace

SpeechHelperProcess::SpeechHelperProcess(QObject* parent)
    : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &SpeechHelperProcess::readReplies);
    connect(&m_process, &QProcess::readyReadStandardError, this, [this] {
        m_diagnostics += m_process.readAllStandardError();
        // With 4000 bytes held and 500 more arriving, the oldest 404 are dropped.
        if (m_diagnostics.size() > diagnosticsKept)
            m_diagnostics = m_diagnostics.right(diagnosticsKept);
    });
    connect(&m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        readReplies(); // an answer written just before the end still counts
        if (m_cancelled) {
            ended(QStringLiteral("cancelled"));
            return;
        }
        QString why = status == QProcess::CrashExit ? QStringLiteral("The speech engine stopped unexpectedly")
                                                     : QStringLiteral("The speech engine ended (exit code %1)").arg(exitCode);
        const QString detail = lastDiagnostic();
        ended(detail.isEmpty() ? why + QLatin1Char('.') : why + QStringLiteral(": ") + detail);
    });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess emits no finished signal for a program that never started, so the waiting
        // request has to be ended here.
        if (error == QProcess::FailedToStart)
            ended(QStringLiteral("the speech helper could not be started (%1)").arg(m_process.errorString()));
    });
}

SpeechHelperProcess::~SpeechHelperProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Cut off first: waitForFinished would otherwise run the finished handler and wake a
        // waiting request from inside the destructor.
        m_process.disconnect(this);
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QCoro::Task<SpeechHelperProcess::Reply> SpeechHelperProcess::start(QString program, QStringList arguments)
{
    // Set before the process starts, because a failure to start can be reported from within
    // QProcess::start, and ended stores a reply only while a type is expected.
    m_expected = SpeechWire::MessageType::hello;
    m_reply.reset();
    m_process.start(program, arguments);
    auto replying = awaitReply(SpeechWire::MessageType::hello);
    co_return co_await replying;
}

QCoro::Task<SpeechHelperProcess::Reply> SpeechHelperProcess::load(SpeechWire::Fields request)
{
    m_expected = SpeechWire::MessageType::loaded;
    m_reply.reset();
    if (!m_gone) {
        const std::string message = SpeechWire::encodeMessage(SpeechWire::MessageType::load, request);
        m_process.write(message.data(), qint64(message.size()));
    }
    auto replying = awaitReply(SpeechWire::MessageType::loaded);
    co_return co_await replying;
}

QCoro::Task<SpeechHelperProcess::Reply> SpeechHelperProcess::transcribe(std::vector<float> samples)
{
    m_expected = SpeechWire::MessageType::transcript;
    m_reply.reset();
    if (!m_gone) {
        const std::uint64_t bytes = samples.size() * sizeof(float);
        const std::string header = SpeechWire::encodeHeader(SpeechWire::MessageType::transcribe, bytes);
        // The header announces the byte count and the raw floats follow it: 16000 samples make
        // 64000 bytes.
        m_process.write(header.data(), qint64(header.size()));
        m_process.write(reinterpret_cast<const char*>(samples.data()), qint64(bytes));
    }
    auto replying = awaitReply(SpeechWire::MessageType::transcript);
    co_return co_await replying;
}

void SpeechHelperProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Set before the kill so that the finished handler reports "cancelled" and not a crash.
    // Neither this flag nor m_gone is ever reset, so one object serves one helper run.
    m_cancelled = true;
    m_process.kill();
}

QCoro::Task<SpeechHelperProcess::Reply> SpeechHelperProcess::awaitReply(SpeechWire::MessageType expected)
{
    // A reply stored by ended must still be delivered, so a helper that is gone refuses the
    // request only when no reply is held.
    if (m_gone && !m_reply)
        co_return Reply{false, {}, m_cancelled ? QStringLiteral("cancelled") : QStringLiteral("The speech engine is not running."), true};
    // The answer may have come already (a helper that failed to start says
    // so at once).
    if (!m_reply) {
        m_expected = expected;
        co_await qCoro(this, &SpeechHelperProcess::replyArrived);
    }
    Reply reply = m_reply.value_or(Reply{false, {}, QStringLiteral("The speech engine did not answer."), true});
    m_reply.reset();
    co_return reply;
}

void SpeechHelperProcess::readReplies()
{
    m_buffer += m_process.readAllStandardOutput();
    // Output comes in arbitrary chunks: a partial message stays in m_buffer for the next call, and
    // one chunk may hold several messages.
    while (m_buffer.size() >= qsizetype(SpeechWire::headerSize)) {
        const auto header = SpeechWire::decodeHeader(std::string_view(m_buffer.constData(), SpeechWire::headerSize));
        if (!header) {
            m_buffer.clear();
            m_process.kill();
            // The reason given here stands: the finished handler calls ended again after the kill,
            // and that call returns early.
            ended(QStringLiteral("The speech engine answered in an unknown form."));
            return;
        }
        const qsizetype total = qsizetype(SpeechWire::headerSize + header->length);
        if (m_buffer.size() < total)
            return;
        const std::string_view payload(m_buffer.constData() + SpeechWire::headerSize, header->length);
        const std::optional<SpeechWire::Fields> fields = SpeechWire::decodeFields(payload);
        // The payload is a view into m_buffer, so it has to be decoded before these bytes go.
        m_buffer.remove(0, total);
        if (!fields || !m_expected || header->type != *m_expected)
            continue; // nobody asked for it
        Reply reply;
        reply.fields = *fields;
        reply.ok = SpeechWire::field(*fields, "ok") == "1";
        reply.error = QString::fromStdString(SpeechWire::field(*fields, "error"));
        m_reply = reply;
        // Cleared before the signal, because the woken caller may send its next request at once
        // and set a new type.
        m_expected.reset();
        emit replyArrived();
    }
}

void SpeechHelperProcess::ended(const QString& why)
{
    if (m_gone)
        return;
    m_gone = true;
    if (m_expected) {
        m_reply = Reply{false, {}, why, true};
        m_expected.reset();
        emit replyArrived();
    }
}

QString SpeechHelperProcess::lastDiagnostic() const
{
    const QList<QByteArray> lines = m_diagnostics.split('\n');
    // Searches from the end for the last line with text: "loading\nbad file\n" splits into three
    // parts, the last one empty, and gives "bad file".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = QString::fromUtf8(*it).trimmed();
        // The engine may quote bytes of a broken model file: whatever reads
        // this sees them written out, never raw.
        if (!line.isEmpty())
            return ControlCharacters::shownVisibly(line.left(300));
    }
    return {};
}
