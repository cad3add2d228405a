#pragma once

#include <QKeyCombination>
#include <QKeySequence>
#include <QString>

// Translation between Qt's key names and X11 key symbols and modifiers, for
// the global shortcuts. Pure functions; no X connection needed.
namespace KeySymbols {

// The X keysym for a Qt key (Qt::Key_Space -> XK_space, Qt::Key_A -> XK_a,
// Qt::Key_F5 -> XK_F5). 0 for keys that can't be grabbed (modifiers alone,
// unknown keys).
quint32 keysymForQtKey(Qt::Key key);

// The modifier flags that a shortcut may carry; other flags (keypad, group
// switch) are dropped.
Qt::KeyboardModifiers shortcutModifiers(Qt::KeyboardModifiers modifiers);

// The first chord of a key sequence, or nothing (Qt::Key_unknown) when the
// sequence is empty or its key can't be grabbed.
QKeyCombination firstChord(const QKeySequence& sequence);

// Whether two shortcuts are the same keys: the same key with the same
// modifiers, however written ("Alt+Ctrl+J", "Ctrl+Alt+J", "⌥⌘J"). No keys
// are never the same as anything.
bool sameShortcut(const QKeySequence& a, const QKeySequence& b);

// "Ctrl+N" style label: "Alt+Space", "Alt+Shift+Space". Empty for no keys.
QString label(const QKeySequence& sequence);

// Parses a label or stored text ("Alt+Space", "Ctrl+Shift+K"); designer
// spellings are accepted too: Option/⌥ is Alt, Command/⌘ and Control/⌃ are
// Ctrl, ⇧ is Shift. An empty sequence when the text does not name a key.
QKeySequence parse(const QString& text);

} // namespace KeySymbols
