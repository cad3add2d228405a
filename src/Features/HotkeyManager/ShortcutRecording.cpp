/*
 * Turns a recorded key press into a shortcut or a refusal, and builds the sentences that explain
 * why keys can't be used. interpret() stands alone. For keys Kelm already holds,
 * heldByKelmMessageFor() looks up the holder's command name, purposeOf() turns the holder into a
 * phrase, and heldByKelmMessage() puts it in the sentence. No state is kept between calls.
 */
#include "Features/HotkeyManager/ShortcutRecording.h"

#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/x11/KeySymbols.h"

namespace ShortcutRecording {

RecordedKeys interpret(int key, int modifiers)
{
    const auto qtKey = Qt::Key(key);
    if (KeySymbols::keysymForQtKey(qtKey) == 0)
        return {}; // a modifier alone, or a key X can't grab
    const Qt::KeyboardModifiers mods = KeySymbols::shortcutModifiers(Qt::KeyboardModifiers(modifiers));
    // Function keys may stand alone: F5 is accepted bare, while A without a modifier is refused.
    const bool functionKey = qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35;
    if (mods == Qt::NoModifier && !functionKey) {
        // A bare key taken from every program would stop the user typing it.
        return {RecordedKeys::Kind::refused, {},
                QStringLiteral("Use Ctrl, Alt, Shift or Super with %1.")
                    .arg(KeySymbols::label(QKeySequence(QKeyCombination(qtKey))))};
    }
    return {RecordedKeys::Kind::keys, QKeySequence(QKeyCombination(mods, qtKey)), {}};
}

QString heldByAnotherProgramMessage(const QString& keys, const QString& purpose)
{
    // `purpose` must fit after "to", as in "open the command bar"; the phrases of purposeOf() have
    // another verb form. When it is empty, that clause is left out.
    if (purpose.isEmpty())
        return QStringLiteral("%1 is already used by another program. Free it in that program, or choose other keys.")
            .arg(keys);
    return QStringLiteral("%1 is already used by another program, so Kelm can't use it to %2. Free it in that "
                          "program, or choose other keys.")
        .arg(keys, purpose);
}

QString notOnKeyboardMessage(const QString& keys)
{
    return QStringLiteral("%1 can't be typed on this keyboard.").arg(keys);
}

QString heldByKelmMessage(const QString& keys, const QString& purpose)
{
    // Here `purpose` follows "already", as in "Alt+Space already opens the command bar." Both
    // values go in with one arg() call, so a "%1" inside a command's name is not taken for a
    // placeholder.
    return QStringLiteral("%1 already %2. Choose other keys.").arg(keys, purpose);
}

QString purposeOf(const QString& name, const std::optional<QString>& commandName)
{
    // The fixed names are tested first, so a command name only matters for other holders.
    if (name == HotkeyManager::showCommandBarName)
        return QStringLiteral("opens the command bar");
    if (name == HotkeyManager::voicePasteName)
        return QStringLiteral("starts voice paste");
    if (name == VoicePasteController::cancelShortcutName)
        return QStringLiteral("cancels voice paste");
    // A missing or empty name falls through to the general phrase, which avoids empty quotation
    // marks.
    if (commandName && !commandName->isEmpty())
        return QStringLiteral("runs the command \u201C%1\u201D").arg(*commandName);
    return QStringLiteral("runs a command");
}

QString heldByKelmMessageFor(const QString& keys, const QString& holder, ModelStore* store)
{
    std::optional<QString> commandName;
    if (store) {
        StoreError error;
        // A command without an identifier matches no holder, since an empty optional equals no
        // string. With no match the name stays unset and purposeOf() uses its general phrase.
        for (const Command& command : store->fetchCommands(&error))
            if (command.hotkeyIdentifier == holder)
                commandName = command.name;
    }
    return heldByKelmMessage(keys, purposeOf(holder, commandName));
}

} // namespace ShortcutRecording
