/*
 * Keeps shortcuts to one chord whose key has an X keysym, and converts them to and from text. The
 * table and ranges in keysymForQtKey decide which keys qualify: firstChord turns a result of 0
 * into Qt::Key_unknown. Comparing, labelling and parsing all go through firstChord, so they agree
 * on what counts as no shortcut.
 */
#include "platform/x11/KeySymbols.h"

#include <QHash>
#include <QStringList>

#include <X11/keysym.h>

namespace KeySymbols {

quint32 keysymForQtKey(Qt::Key key)
{
    const int code = int(key);
    // Letters: Qt names the upper case, the key's base keysym is lower case.
    if (code >= Qt::Key_A && code <= Qt::Key_Z)
        return quint32(code - Qt::Key_A + XK_a);
    // The rest of printable ASCII and Latin-1 share their codes with keysyms.
    if (code >= 0x20 && code <= 0x7e)
        return quint32(code);
    // 0xc4 (Ä) becomes 0xe4 (ä). 0xd7 is the multiplication sign, not a letter: adding 0x20 would
    // turn it into the division sign, so it falls through to the next range unchanged.
    if (code >= 0xc0 && code <= 0xde && code != 0xd7)
        return quint32(code + 0x20); // Latin-1 capitals -> their small letters
    if (code >= 0xa0 && code <= 0xff)
        return quint32(code);
    // Both sides number F1 to F35 without gaps, so the offset carries over: F12 is 11 past F1 on
    // either side.
    if (code >= Qt::Key_F1 && code <= Qt::Key_F35)
        return quint32(XK_F1 + (code - Qt::Key_F1));

    static const QHash<int, quint32> special = {
        {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backtab, XK_ISO_Left_Tab},
        {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},
        {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},
        {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},
        {Qt::Key_SysReq, XK_Sys_Req},
        {Qt::Key_Clear, XK_Clear},
        {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Page_Up},
        {Qt::Key_PageDown, XK_Page_Down},
        {Qt::Key_Menu, XK_Menu},
        {Qt::Key_Help, XK_Help},
    };
    // The default of 0 is what firstChord tests for, so a key left out of the table can't be part
    // of a shortcut.
    return special.value(code, 0);
}

Qt::KeyboardModifiers shortcutModifiers(Qt::KeyboardModifiers modifiers)
{
    return modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

QKeyCombination firstChord(const QKeySequence& sequence)
{
    if (sequence.isEmpty())
        return QKeyCombination(Qt::Key_unknown);
    const QKeyCombination chord = sequence[0];
    if (keysymForQtKey(chord.key()) == 0)
        return QKeyCombination(Qt::Key_unknown);
    return QKeyCombination(shortcutModifiers(chord.keyboardModifiers()), chord.key());
}

bool sameShortcut(const QKeySequence& a, const QKeySequence& b)
{
    const QKeyCombination first = firstChord(a);
    // The check for Qt::Key_unknown is needed because two empty sequences give equal chords and
    // would otherwise match. Later chords of a sequence play no part.
    return first.key() != Qt::Key_unknown && first == firstChord(b);
}

QString label(const QKeySequence& sequence)
{
    const QKeyCombination chord = firstChord(sequence);
    if (chord.key() == Qt::Key_unknown)
        return {};
    // PortableText is not translated, so parse, which reads the same format, can take a label back
    // in any locale.
    return QKeySequence(chord).toString(QKeySequence::PortableText);
}

QKeySequence parse(const QString& text)
{
    QString normalised = text.trimmed();
    if (normalised.isEmpty())
        return {};
    // Designer glyphs written without separators ("⌥Space") get one.
    static const QList<std::pair<QString, QString>> glyphs = {
        {QStringLiteral("⌘"), QStringLiteral("Ctrl+")},
        {QStringLiteral("⌃"), QStringLiteral("Ctrl+")},
        {QStringLiteral("⌥"), QStringLiteral("Alt+")},
        {QStringLiteral("⇧"), QStringLiteral("Shift+")},
    };
    for (const auto& [glyph, name] : glyphs)
        normalised.replace(glyph, name);
    // "Ctrl++" splits into "Ctrl", "" and "". Dropping the last part and writing "+" into the one
    // before leaves "Ctrl" and "+", which join to "Ctrl++" again.
    QStringList parts = normalised.split(QLatin1Char('+'));
    // "Ctrl++" names the plus key.
    if (normalised.endsWith(QLatin1String("++"))) {
        parts.removeLast();
        parts.last() = QStringLiteral("+");
    }
    for (QString& part : parts) {
        part = part.trimmed();
        const QString lower = part.toLower();
        if (lower == QLatin1String("option") || lower == QLatin1String("opt"))
            part = QStringLiteral("Alt");
        else if (lower == QLatin1String("command") || lower == QLatin1String("cmd")
                 || lower == QLatin1String("control"))
            part = QStringLiteral("Ctrl");
    }
    // A glyph followed by its own separator leaves a gap: "⌥+Space" becomes "Alt++Space", whose
    // empty middle part goes here.
    parts.removeAll(QString());
    const QKeySequence sequence = QKeySequence::fromString(parts.join(QLatin1Char('+')),
                                                           QKeySequence::PortableText);
    const QKeyCombination chord = firstChord(sequence);
    // Text with several chords, such as "Ctrl+K, Ctrl+C", is refused rather than cut down to its
    // first.
    if (chord.key() == Qt::Key_unknown || sequence.count() != 1)
        return {};
    return QKeySequence(chord);
}

} // namespace KeySymbols
