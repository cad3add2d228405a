#pragma once

#include "platform/desktop/DesktopSettings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// What the permission rows read of the system and how they ask for access.
// The system's: the accessibility bus's IsEnabled switch, a read of the
// screen, the default microphone opened for a moment, the desktop's settings
// pages. Tests hand in their own.
struct PermissionChecks {
    std::function<bool()> accessibilityEnabled;
    // Switches the accessibility bus on; whether it took.
    std::function<bool()> requestAccessibility;
    std::function<bool()> canReadScreen;
    // How many microphones are connected now.
    std::function<int()> microphoneCount;
    // Opens the default microphone and closes it again; false when the sound
    // server refused.
    std::function<bool()> openMicrophone;
    // Opens the desktop's settings on a page; false where it has none.
    std::function<bool(DesktopSettings::Page)> openSettingsPage;

    static PermissionChecks system();
};

// The "Permissions" section of the General pane: whether Kelm may read other
// programs' text (the accessibility bus is on), read the screen and record
// the microphone, with a "Grant..." (or "Open Settings...") for each that is
// missing. Where the desktop has no settings page to open, the row says what
// to do instead.
class PermissionsSection : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY changed)
    Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY changed)
    // "notDetermined", "denied" or "authorized".
    Q_PROPERTY(QString microphoneStatus READ microphoneStatusText NOTIFY changed)
    // What to do by hand, per row; empty while there is nothing to say.
    Q_PROPERTY(QString accessibilityGuidance READ accessibilityGuidance NOTIFY changed)
    Q_PROPERTY(QString screenRecordingGuidance READ screenRecordingGuidance NOTIFY changed)
    Q_PROPERTY(QString microphoneGuidance READ microphoneGuidance NOTIFY changed)

public:
    // Not determined: no microphone is connected, so none could be tried.
    // Denied: one is, but the sound server would not open it.
    enum class MicrophoneStatus { notDetermined, denied, authorized };

    static constexpr int requestFollowUpMs = 500;

    explicit PermissionsSection(PermissionChecks checks, QObject* parent = nullptr);
    // New checks; the microphone is tried again at the next refresh.
    void setChecks(PermissionChecks checks);

    bool accessibilityGranted() const { return m_accessibility; }
    bool screenRecordingGranted() const { return m_screen; }
    MicrophoneStatus microphoneStatus() const { return m_microphone; }
    QString microphoneStatusText() const;
    QString accessibilityGuidance() const { return m_accessibilityGuidance; }
    QString screenRecordingGuidance() const { return m_screenGuidance; }
    QString microphoneGuidance() const { return m_microphoneGuidance; }

    // Reads every state again. The microphone is opened only when none was
    // tried yet or the number of connected ones changed; `probeMicrophone`
    // tries it regardless.
    void refresh(bool probeMicrophone = false);

    // Switches the accessibility bus on; half a second later, when it is
    // still off, opens the desktop's accessibility settings or says what to
    // do.
    Q_INVOKABLE void grantAccessibility();
    // Reads the screen again; half a second later, when that still fails,
    // opens the desktop's settings or says what to do.
    Q_INVOKABLE void grantScreenRecording();
    // Tries the microphone again and shows the outcome at once.
    Q_INVOKABLE void grantMicrophone();
    // A refused microphone: the desktop's sound settings, at once.
    Q_INVOKABLE void openMicrophoneSettings();

    static QString accessibilityHelp();
    static QString screenRecordingHelp();
    static QString noMicrophoneHelp();
    static QString deniedMicrophoneHelp();

signals:
    void changed();

private:
    void openPageOrExplain(DesktopSettings::Page page, QString& guidance, const QString& help);

    PermissionChecks m_checks;
    bool m_accessibility = false;
    bool m_screen = false;
    MicrophoneStatus m_microphone = MicrophoneStatus::notDetermined;
    std::optional<int> m_probedMicrophones; // the count when last tried
    QString m_accessibilityGuidance;
    QString m_screenGuidance;
    QString m_microphoneGuidance;
};
