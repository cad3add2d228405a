/*
 * Reads the accessibility, screen and microphone state through replaceable callbacks and keeps the
 * results, with a line of advice per row, for the settings pane to show. The three states are
 * updated in refresh() alone; the grant methods run it and then set advice from what it found. Two
 * of them do so from a timer, so their outcome arrives after the call has returned. An empty
 * callback counts as a refusal or as zero microphones.
 */
#include "Features/Settings/General/PermissionsSection.h"

#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/TextCapture/AccessibilityCapture.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/audio/AudioInput.h"
#include "platform/capture/ScreenAccess.h"

#include <QPointer>
#include <QTimer>

PermissionChecks PermissionChecks::system()
{
    PermissionChecks checks;
    checks.accessibilityEnabled = [] { return AtspiAccessibility::isEnabledBlocking(); };
    // The request's own result is not used: the switch is read again, so the answer is what the
    // bus reports afterwards.
    checks.requestAccessibility = [] {
        AccessibilityCapture::requestPermission();
        return AtspiAccessibility::isEnabledBlocking();
    };
    checks.canReadScreen = [] { return ScreenAccess::canReadScreen(); };
    checks.microphoneCount = [] { return int(listAudioInputDevices().size()); };
    checks.openMicrophone = [] {
        std::unique_ptr<AudioInput> input = SystemAudio::createInput();
        if (!input)
            return false;
        // start() gives something that tests true on failure, hence the negation. The callback
        // drops the audio, since only the opening matters.
        const bool opened = !input->start(QString(), [](const char*, qsizetype, const AudioStreamFormat&) {});
        input->stop();
        return opened;
    };
    checks.openSettingsPage = [](DesktopSettings::Page page) { return DesktopSettings::open(page); };
    return checks;
}

PermissionsSection::PermissionsSection(PermissionChecks checks, QObject* parent)
    : QObject(parent)
    , m_checks(std::move(checks))
{
}

void PermissionsSection::setChecks(PermissionChecks checks)
{
    m_checks = std::move(checks);
    // An empty count equals no number, so the next refresh that finds a microphone tries it. The
    // old states and advice stay until then.
    m_probedMicrophones.reset();
}

QString PermissionsSection::accessibilityHelp()
{
    return QStringLiteral("Turn on assistive technologies (the accessibility bus) in your desktop's accessibility "
                          "settings, then log out and back in.");
}

QString PermissionsSection::screenRecordingHelp()
{
    return QStringLiteral("Kelm reads the screen through X11. Log in to an X11 session (not Wayland) for "
                          "screenshots and the {{ocr}} variable.");
}

QString PermissionsSection::noMicrophoneHelp()
{
    return QStringLiteral("No microphone is connected. Connect one, or check your sound settings.");
}

QString PermissionsSection::deniedMicrophoneHelp()
{
    return QStringLiteral("The sound server would not open the microphone. Allow it in your sound settings "
                          "(for example with pavucontrol).");
}

QString PermissionsSection::microphoneStatusText() const
{
    switch (m_microphone) {
    case MicrophoneStatus::notDetermined: return QStringLiteral("notDetermined");
    case MicrophoneStatus::denied: return QStringLiteral("denied");
    case MicrophoneStatus::authorized: return QStringLiteral("authorized");
    }
    return {};
}

void PermissionsSection::refresh(bool probeMicrophone)
{
    // Calling an empty std::function throws, so each callback is tested before it is used.
    m_accessibility = m_checks.accessibilityEnabled && m_checks.accessibilityEnabled();
    m_screen = m_checks.canReadScreen && m_checks.canReadScreen();
    const int count = m_checks.microphoneCount ? m_checks.microphoneCount() : 0;
    if (count == 0) {
        m_microphone = MicrophoneStatus::notDetermined;
        // Remembering zero makes a reconnected microphone count as a change. For counts of 1, 1,
        // 0, 1 on successive refreshes, it is opened on the first and the fourth only.
        m_probedMicrophones = 0;
    } else if (probeMicrophone || m_probedMicrophones != count) {
        // Opening a microphone lights the desktop's recording indicator, so
        // it is tried only when something changed, not on every refresh.
        const bool opened = m_checks.openMicrophone && m_checks.openMicrophone();
        m_microphone = opened ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
        m_probedMicrophones = count;
    }
    // Advice about a state that has since come right is dropped.
    if (m_accessibility)
        m_accessibilityGuidance.clear();
    if (m_screen)
        m_screenGuidance.clear();
    if (m_microphone == MicrophoneStatus::authorized)
        m_microphoneGuidance.clear();
    // Sent on every refresh, even when no state differs.
    emit changed();
}

void PermissionsSection::openPageOrExplain(DesktopSettings::Page page, QString& guidance, const QString& help)
{
    // `guidance` is one of the section's own advice members. It is set before the signal so that
    // readers see the new text, and a page that opened clears it.
    const bool opened = m_checks.openSettingsPage && m_checks.openSettingsPage(page);
    guidance = opened ? QString() : help;
    emit changed();
}

void PermissionsSection::grantAccessibility()
{
    if (m_checks.requestAccessibility)
        m_checks.requestAccessibility();
    // With `this` as context, the timer's call is dropped if the section is destroyed first. The
    // state read then decides, not the request's result.
    QTimer::singleShot(requestFollowUpMs, this, [this] {
        refresh();
        if (!m_accessibility)
            openPageOrExplain(DesktopSettings::Page::accessibility, m_accessibilityGuidance, accessibilityHelp());
    });
}

void PermissionsSection::grantScreenRecording()
{
    // Nothing is requested here; the only step is the delayed read.
    QTimer::singleShot(requestFollowUpMs, this, [this] {
        refresh();
        if (!m_screen)
            openPageOrExplain(DesktopSettings::Page::screen, m_screenGuidance, screenRecordingHelp());
    });
}

void PermissionsSection::grantMicrophone()
{
    // Forces a try, because a permission changed in the sound settings leaves the count the same
    // and a plain refresh would keep the old answer. Its signal goes out before the advice below
    // is set, so a second one follows.
    refresh(true);
    if (m_microphone == MicrophoneStatus::notDetermined)
        m_microphoneGuidance = noMicrophoneHelp();
    else if (m_microphone == MicrophoneStatus::denied)
        m_microphoneGuidance = deniedMicrophoneHelp();
    emit changed();
}

void PermissionsSection::openMicrophoneSettings()
{
    openPageOrExplain(DesktopSettings::Page::microphone, m_microphoneGuidance, deniedMicrophoneHelp());
}
