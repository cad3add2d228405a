#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The texts the application shell shows: the store-unavailable notice of its
// windows, the start-up alert, and the reports of a shortcut that another
// program holds and of a second start.
namespace ShellTexts {

// The store's kind, as the notice names it.
inline const QString storeName = QStringLiteral("SQLite");

// The notice a window shows in place of its content when the store could not
// be opened. `kind` names the window: "Settings", "Chat history",
// "Transcripts".
QString noticeTitle(); // "Data Store Unavailable"
QString noticeExplanation(const QString& kind);
QString noticeHint();
// The failure text (path and reason) is shown only when there is one.
bool noticeShowsDetails(const std::optional<QString>& details);

// The start-up alert when the store could not be opened.
QString alertTitle(); // "Data Store Unavailable"
QString alertInformativeText(const std::optional<QString>& failureMessage);

// What a global shortcut does, for the report that another program holds its
// keys: "showCommandBar", "voicePaste", or a command's identifier (then
// `commandName` names it, when known).
QString shortcutPurpose(const QString& shortcutName, const std::optional<QString>& commandName = std::nullopt);
QString shortcutHeldTitle();
QString shortcutHeldMessage(const QString& keys, const QString& purpose);
// One report for every shortcut held at once: the single message above for
// one, a list naming each (its keys and what it does) for several.
struct HeldShortcut {
    QString keys;
    QString purpose;
};
QString shortcutsHeldTitle(qsizetype count);
QString shortcutsHeldMessage(const QList<HeldShortcut>& held);

// The title of the report that a speech shortcut or the microphone could not
// start recording; its text is the speech service's reason.
QString speechNotReadyTitle(); // "Speech-to-text is not ready"

// Shown by the running Kelm when it is started again while no window of it is
// open: it has nothing to bring forward but its tray icon.
QString alreadyRunningTitle();
QString alreadyRunningMessage();

// Told at start when the last quit could not wait for some saves (chat
// turns, keychain adds and deletes): `names` lists them as they were kept.
inline const QString unsavedAtQuitTitle = QStringLiteral("Kelm quit before everything was saved");
QString unsavedAtQuitBody(const QStringList& names);

} // namespace ShellTexts
