#pragma once

#include "SpeechHelper/SpeechWire.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

// Kelm's end of one speech helper process: starts it, sends it one request
// at a time and awaits the answer. When the helper ends (killed, crashed, or
// it refused to start), the request waiting for it ends with `ended` set.
class SpeechHelperProcess : public QObject {
    Q_OBJECT

public:
    struct Reply {
        bool ok = false;
        SpeechWire::Fields fields;
        QString error;      // the helper's reason, or why it ended
        bool ended = false; // the helper is gone
    };

    explicit SpeechHelperProcess(QObject* parent = nullptr);
    ~SpeechHelperProcess() override;

    // Starts the helper and awaits its greeting (ok with the engine's
    // version, or why the engine can't serve).
    QCoro::Task<Reply> start(QString program, QStringList arguments);
    QCoro::Task<Reply> load(SpeechWire::Fields request);
    QCoro::Task<Reply> transcribe(std::vector<float> samples);

    // Ends the helper at once (SIGKILL); a waiting request ends with
    // "cancelled".
    void kill();

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }

signals:
    void replyArrived();

private:
    QCoro::Task<Reply> awaitReply(SpeechWire::MessageType expected);
    void readReplies();
    void ended(const QString& why);
    QString lastDiagnostic() const;

    QProcess m_process;
    QByteArray m_buffer;
    QByteArray m_diagnostics; // the tail of the helper's standard error
    std::optional<Reply> m_reply;
    std::optional<SpeechWire::MessageType> m_expected;
    bool m_cancelled = false;
    bool m_gone = false;
};
