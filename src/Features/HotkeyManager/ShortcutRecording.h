#pragma once

#include <QKeySequence>
#include <QString>

#include <optional>

class ModelStore;

// What one key press in a shortcut recorder means: keep listening (a
// modifier alone, or a key X can't grab), a refusal (a bare key, which would
// be taken from every program), or the keys to record.
struct RecordedKeys {
    enum class Kind { keepListening, refused, keys };
    Kind kind = Kind::keepListening;
    QKeySequence keys;
    QString message; // why a press was refused
};

namespace ShortcutRecording {

// `key` and `modifiers` as a key event gives them (Qt::Key, Qt::KeyboardModifiers).
RecordedKeys interpret(int key, int modifiers);

// "Ctrl+Alt+K is already used by another program. Free it there, or choose
// other keys." The same with "so Kelm can't use it to <purpose>" when a
// purpose is given.
QString heldByAnotherProgramMessage(const QString& keys, const QString& purpose = {});

// "Ctrl+Alt+K can't be typed on this keyboard."
QString notOnKeyboardMessage(const QString& keys);

// "Alt+Space already opens the command bar. Choose other keys." `purpose`
// is what the shortcut holding the keys does.
QString heldByKelmMessage(const QString& keys, const QString& purpose);

// What the shortcut `name` does, said of it: "opens the command bar",
// "starts voice paste", "runs the command “Translate”" (`commandName`, when
// the name is a command's).
QString purposeOf(const QString& name, const std::optional<QString>& commandName = std::nullopt);

// heldByKelmMessage for keys that the shortcut `holder` has; a command's
// name is read from `store` (when there is one).
QString heldByKelmMessageFor(const QString& keys, const QString& holder, ModelStore* store);

} // namespace ShortcutRecording
