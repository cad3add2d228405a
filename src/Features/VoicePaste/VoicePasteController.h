#pragma once

#include "Features/TextInsertion/PasteInsertion.h"
#include "Features/VoicePaste/VoicePasteOverlay.h"
#include "platform/x11/X11Connection.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class GlobalShortcuts;

// The window a transcript is pasted into: the one in front when the
// recording started (or, with Kelm in front, the next application Kelm
// would go back to).
struct VoicePasteTarget {
    qint64 pid = 0;
    X11::Window window = 0;
    bool operator==(const VoicePasteTarget&) const = default;
};

// The voice-paste flow: the voice-paste shortcut starts recording the
// microphone for the window in front, the next press stops, transcribes,
// stores the transcript and pastes it into that window, brought back to the
// front first. When that window is not in front again the text is left on
// the clipboard and the overlay says so. A command whose prompt needs a
// spoken transcript records through recordForCommand(). Escape, while a
// recording runs or is being transcribed, cancels it: nothing is pasted.
//
// Recording needs the speech-to-text manager; when it can't start (no
// model, no microphone) the controller stays idle with no target.
class VoicePasteController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecordingForCommand READ isRecordingForCommand NOTIFY isRecordingForCommandChanged)

public:
    using State = VoicePasteState;
    using TranscriptCompletion = std::function<void(std::optional<QString>)>;

    // How long after activating the target the paste waits.
    static constexpr std::chrono::milliseconds activationDelay{300};
    // A window manager slower than that gets this much longer.
    static constexpr std::chrono::milliseconds activationGrace{700};
    // How long "No speech detected" and "Copied — press Ctrl+V" stay.
    static constexpr std::chrono::milliseconds messageDuration{1500};
    // The shortcut name of the cancel key (Escape), grabbed only while a
    // recording runs or is transcribed.
    static inline const QString cancelShortcutName = QStringLiteral("voicePasteCancel");

    static QString noSpeechMessage() { return QStringLiteral("No speech detected"); }
    static QString copiedMessage() { return QStringLiteral("Copied — press Ctrl+V"); }

    struct Parts {
        // Makes the overlay on first use; none: no overlay (tests, no views).
        VoicePasteOverlayFactory overlay;
        // Where Escape is grabbed; none: no cancel key.
        GlobalShortcuts* shortcuts = nullptr;
    };

    explicit VoicePasteController(AppState* appState, QObject* parent = nullptr);
    VoicePasteController(AppState* appState, Parts parts, QObject* parent = nullptr);
    ~VoicePasteController() override;

    State state() const { return m_state; }
    bool isRecordingForCommand() const { return m_isRecordingForCommand; }
    // The window the transcript will be pasted into, and its process.
    const std::optional<VoicePasteTarget>& target() const { return m_target; }
    std::optional<qint32> sourceAppPID() const;
    // The overlay, once made (kept for every later recording).
    VoicePasteOverlay* overlay() const { return m_window.get(); }

    // The voice-paste shortcut: ignored while transcribing or pasting, and
    // while a start is still loading the model; while recording, ends it
    // (for a waiting command, or to paste); when idle, starts recording for
    // the window in front unless the microphone already records for
    // something else.
    void toggle();

    // Records a transcript for a command; `completion` runs exactly once,
    // on the main thread, with the text or nothing.
    void recordForCommand(TranscriptCompletion completion);

    // Ends the flow in progress without pasting or storing anything; a
    // waiting command gets nothing. Escape calls this.
    void cancel();

    // The window to paste into: with `preferAppStateSnapshot`, the command
    // bar's source application first; then the application in front, the
    // command bar's source application, and the top-most other application.
    // Kelm itself never qualifies.
    std::optional<VoicePasteTarget> resolveTarget(bool preferAppStateSnapshot) const;
    std::optional<qint32> resolveSourceAppPID(bool preferAppStateSnapshot) const;

signals:
    void stateChanged();
    void isRecordingForCommandChanged();

private:
    void startRecording();
    void beginCapture();
    void stopAndTranscribe();
    void stopAndTranscribeForCommand();
    VoicePasteOverlay* getOrCreateWindow();
    void showMessage(const QString& message);
    void finish();
    void storeTranscript(const QString& text, double duration, const QString& source);
    void setState(State state);
    void setRecordingForCommand(bool forCommand);
    void armCancelKey(bool armed);

    AppState* m_appState;
    Parts m_parts;
    State m_state = State::idle;
    std::unique_ptr<VoicePasteOverlay> m_window;
    std::optional<VoicePasteTarget> m_target;
    bool m_isRecordingForCommand = false;
    TranscriptCompletion m_commandCompletion;
    // A beginRecording() is under way (the state is still idle).
    bool m_starting = false;
    // Bumped by every start and every cancel: work of an earlier flow that
    // resumes afterwards does nothing.
    quint64 m_flow = 0;
    PasteInsertion m_paste;
};
