/*
 * Builds the shell's user-visible wording from fixed strings and the arguments, keeping no state
 * between calls. For held shortcuts the pieces chain: shortcutPurpose() yields a verb phrase that
 * completes "to …" in shortcutHeldMessage(), either passed directly or carried in
 * HeldShortcut::purpose. shortcutsHeldTitle() and shortcutsHeldMessage() each choose singular or
 * plural wording by number, so both must be given the same count.
 */
#include "App/ShellTexts.h"

#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/VoicePaste/VoicePasteController.h"

namespace ShellTexts {

QString noticeTitle()
{
    return QStringLiteral("Data Store Unavailable");
}

QString noticeExplanation(const QString& kind)
{
    return kind + QStringLiteral(" is temporarily unavailable because the local ") + storeName
           + QStringLiteral(" store could not be initialized.");
}

QString noticeHint()
{
    return QStringLiteral("Check disk permissions and restart the app if this persists.");
}

bool noticeShowsDetails(const std::optional<QString>& details)
{
    // Missing and empty details both hide the text; the optional is tested first because
    // dereferencing an empty one is undefined.
    return details && !details->isEmpty();
}

QString alertTitle()
{
    return QStringLiteral("Data Store Unavailable");
}

QString alertInformativeText(const std::optional<QString>& failureMessage)
{
    // The fallback replaces only a missing message: one that is present but empty is appended as
    // it is.
    return QStringLiteral("Kelm could not open its local data store, so the command bar and saved history are "
                          "disabled until this is fixed.\n\n")
           + failureMessage.value_or(
               QStringLiteral("Restart the app after checking disk permissions and available storage."));
}

QString shortcutPurpose(const QString& shortcutName, const std::optional<QString>& commandName)
{
    // The built-in names are matched first, so a `commandName` passed along with one of them is
    // ignored.
    if (shortcutName == HotkeyManager::showCommandBarName)
        return QStringLiteral("open the command bar");
    if (shortcutName == HotkeyManager::voicePasteName)
        return QStringLiteral("start and stop voice paste");
    if (shortcutName == VoicePasteController::cancelShortcutName)
        return QStringLiteral("cancel voice paste");
    if (commandName && !commandName->isEmpty())
        return QStringLiteral("run the command \u201C%1\u201D").arg(*commandName);
    return QStringLiteral("run a command");
}

QString shortcutHeldTitle()
{
    return QStringLiteral("Shortcut unavailable");
}

QString shortcutHeldMessage(const QString& keys, const QString& purpose)
{
    // Both values go in with one arg() call, so a "%1" or "%2" inside a command's name stays
    // literal instead of being filled by a later pass.
    return QStringLiteral("%1 is already used by another program, so Kelm can't use it to %2. "
                          "Kelm takes it once that program lets it go, or choose other keys in Kelm's settings.")
        .arg(keys, purpose);
}

QString shortcutsHeldTitle(qsizetype count)
{
    // A count of 0 also gets the singular title.
    return count > 1 ? QStringLiteral("Shortcuts unavailable") : shortcutHeldTitle();
}

QString shortcutsHeldMessage(const QList<HeldShortcut>& held)
{
    // An empty list falls through to the list form, giving the opening and closing lines with no
    // bullets between.
    if (held.size() == 1)
        return shortcutHeldMessage(held.first().keys, held.first().purpose);
    QString text = QStringLiteral("These shortcuts are already used by other programs, so Kelm can't use them:");
    for (const HeldShortcut& shortcut : held)
        text += QStringLiteral("\n\u2022 %1, to %2").arg(shortcut.keys, shortcut.purpose);
    text += QStringLiteral("\nKelm takes each once its program lets it go, or choose other keys in Kelm's settings.");
    return text;
}

QString speechNotReadyTitle()
{
    return QStringLiteral("Speech-to-text is not ready");
}

QString alreadyRunningTitle()
{
    return QStringLiteral("Kelm is already running");
}

QString alreadyRunningMessage()
{
    return QStringLiteral("Its menu is behind this icon in the system tray.");
}

} // namespace ShellTexts

QString ShellTexts::unsavedAtQuitBody(const QStringList& names)
{
    // With no names, the sentence ends at its colon.
    return QStringLiteral("Kelm could not wait for these when it last quit, so they may be missing: %1")
        .arg(names.join(QStringLiteral("; ")));
}
