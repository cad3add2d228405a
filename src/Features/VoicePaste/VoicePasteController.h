#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class AppState;

// The voice-paste flow: the voice-paste shortcut starts recording the
// microphone for the application in front, the next press stops, transcribes
// and pastes the text into that application. A command whose prompt needs a
// spoken transcript records through recordForCommand().
//
// Recording needs the speech-to-text manager; until it has a recognition
// engine a start fails and the controller stays idle with no target.
class VoicePasteController : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isRecordingForCommand READ isRecordingForCommand NOTIFY isRecordingForCommandChanged)

public:
    enum class State { idle, recording, transcribing, pasting };
    Q_ENUM(State)

    using TranscriptCompletion = std::function<void(std::optional<QString>)>;

    explicit VoicePasteController(AppState* appState, QObject* parent = nullptr);
    ~VoicePasteController() override;

    State state() const { return m_state; }
    bool isRecordingForCommand() const { return m_isRecordingForCommand; }
    // The process the transcript will be pasted into.
    std::optional<qint32> sourceAppPID() const { return m_sourceAppPID; }

    // The voice-paste shortcut: ignored while transcribing or pasting; while
    // recording, ends it (for a waiting command, or to paste); when idle,
    // starts recording for the application in front unless the microphone is
    // already recording for something else.
    void toggle();

    // Records a transcript for a command; `completion` later gets the text,
    // or nothing.
    void recordForCommand(TranscriptCompletion completion);

    // The process to paste into: the application in front when it is another
    // program's, else the command bar's snapshot (not Kelm), else the
    // top-most other application. With `preferAppStateSnapshot` the snapshot
    // is tried first.
    std::optional<qint32> resolveSourceAppPID(bool preferAppStateSnapshot) const;

    void stopAndTranscribe();
    void stopAndTranscribeForCommand();

signals:
    void stateChanged();
    void isRecordingForCommandChanged();

private:
    void startRecording();
    void setState(State state);
    void setRecordingForCommand(bool forCommand);

    AppState* m_appState;
    State m_state = State::idle;
    bool m_isRecordingForCommand = false;
    std::optional<qint32> m_sourceAppPID;
    TranscriptCompletion m_pendingCompletion;
};
