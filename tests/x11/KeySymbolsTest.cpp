/*
 * Checks the KeySymbols functions as tables of inputs and expected results, with no window opened
 * here. The first table goes from a Qt key to the X keysym, the second feeds text through parse
 * and then label, and the third compares pairs of key sequences with sameShortcut. The last table
 * builds most of its sequences with parse, so a fault in parse can show up as a failure there as
 * well. An empty label, keysym 0 and a false comparison are the expected answers for input that
 * names no usable shortcut.
 */
#include "platform/x11/KeySymbols.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace {

// One row of the first table; a keysym of 0 is the expected answer for a key that can't be
// grabbed.
struct KeysymCase {
    Qt::Key key;
    quint32 keysym;
};

class KeysymForQtKey : public ::testing::TestWithParam<KeysymCase> {};

TEST_P(KeysymForQtKey, MapsToTheKeysThatAreGrabbed)
{
    EXPECT_EQ(KeySymbols::keysymForQtKey(GetParam().key), GetParam().keysym);
}

// The rows probe where a simple rule would go wrong. Qt::Key_A is 0x41 and has to become XK_a,
// 0x61, and Adiaeresis goes from 0xc4 to 0xe4 in the same way. Adding 0x20 to the whole Latin-1
// range would break multiply, though: 0xd7 has no lower case and must stay, while 0xf7 is the
// division sign. Return and Enter are two keys, the second on the keypad.
INSTANTIATE_TEST_SUITE_P(Keys, KeysymForQtKey,
                         ::testing::Values(KeysymCase{Qt::Key_Space, XK_space},
                                           // Qt names letters in upper case; the key's base symbol is lower case.
                                           KeysymCase{Qt::Key_A, XK_a}, KeysymCase{Qt::Key_Z, XK_z},
                                           KeysymCase{Qt::Key_5, XK_5}, KeysymCase{Qt::Key_Comma, XK_comma},
                                           KeysymCase{Qt::Key_Adiaeresis, XK_adiaeresis},
                                           KeysymCase{Qt::Key_multiply, XK_multiply},
                                           KeysymCase{Qt::Key_F1, XK_F1}, KeysymCase{Qt::Key_F12, XK_F12},
                                           KeysymCase{Qt::Key_F35, XK_F35},
                                           KeysymCase{Qt::Key_Return, XK_Return},
                                           KeysymCase{Qt::Key_Enter, XK_KP_Enter},
                                           KeysymCase{Qt::Key_Escape, XK_Escape},
                                           KeysymCase{Qt::Key_PageDown, XK_Page_Down},
                                           KeysymCase{Qt::Key_Left, XK_Left},
                                           // A modifier alone can't be a shortcut key.
                                           KeysymCase{Qt::Key_Alt, 0}, KeysymCase{Qt::Key_Shift, 0},
                                           KeysymCase{Qt::Key_unknown, 0}));

struct ParseCase {
    const char* text;
    const char* label; // expected label; "" when the text names no shortcut
};

class ParseAndLabel : public ::testing::TestWithParam<ParseCase> {};

// The two functions are tested as a round trip, so a row fails when either parse or label is
// wrong. The text is printed with a failure because the label alone doesn't tell which spelling
// was read.
TEST_P(ParseAndLabel, ReadsStoredAndDesignerSpellings)
{
    const QKeySequence keys = KeySymbols::parse(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(KeySymbols::label(keys), QString::fromUtf8(GetParam().label)) << GetParam().text;
}

// Labels come out in the order Ctrl, Alt, Shift whatever order was typed: "Shift+Alt+Space" gives
// "Alt+Shift+Space". Command maps to Ctrl, not to Meta. In "Ctrl++" the last plus is the key
// itself, so splitting at each plus would lose it. "Ctrl+K, Ctrl+L" is refused because it is two
// key presses, not one combination.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAndLabel,
    ::testing::Values(ParseCase{"Alt+Space", "Alt+Space"}, ParseCase{"Alt+Shift+Space", "Alt+Shift+Space"},
                      ParseCase{"Shift+Alt+Space", "Alt+Shift+Space"}, ParseCase{"ctrl+n", "Ctrl+N"},
                      ParseCase{"Ctrl+Shift+K", "Ctrl+Shift+K"}, ParseCase{"Meta+F5", "Meta+F5"},
                      // The designer's names for the keys.
                      ParseCase{"Option+Space", "Alt+Space"}, ParseCase{"Command+N", "Ctrl+N"},
                      ParseCase{"Control+Option+K", "Ctrl+Alt+K"}, ParseCase{"⌥Space", "Alt+Space"},
                      ParseCase{"⇧⌥Space", "Alt+Shift+Space"}, ParseCase{"⌘K", "Ctrl+K"},
                      ParseCase{"Ctrl++", "Ctrl++"},
                      // Nothing grabbable.
                      ParseCase{"", ""}, ParseCase{"   ", ""}, ParseCase{"Alt+", ""}, ParseCase{"Ctrl+Alt", ""},
                      ParseCase{"Ctrl+K, Ctrl+L", ""}, ParseCase{"Nonsense+Key", ""}));

TEST(KeySymbolsLabel, DropsModifiersThatAreNotShortcutModifiers)
{
    // Built from the combination rather than by parse, so that the keypad flag is certain to reach
    // label.
    const QKeySequence keys(QKeyCombination(Qt::AltModifier | Qt::KeypadModifier, Qt::Key_5));
    EXPECT_EQ(KeySymbols::label(keys), QStringLiteral("Alt+5"));
}

// Two spellings of one combination are one shortcut: the clash check of the
// recorders rests on this.
struct SameCase {
    QKeySequence a;
    QKeySequence b;
    bool same;
};

class SameShortcut : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameShortcut, OneCombinationHoweverWritten)
{
    // Asked in both orders, since a caller may hold either shortcut first and the answer must not
    // depend on that.
    EXPECT_EQ(KeySymbols::sameShortcut(GetParam().a, GetParam().b), GetParam().same);
    EXPECT_EQ(KeySymbols::sameShortcut(GetParam().b, GetParam().a), GetParam().same);
}

// These parse calls run while the tests are being registered, before the first test body. Two
// empty sequences are equal as values but still have to give false, so comparing with == alone
// would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameShortcut,
    ::testing::Values(
        SameCase{KeySymbols::parse("Alt+Space"), KeySymbols::parse("Alt+Space"), true},
        SameCase{KeySymbols::parse("Ctrl+Alt+J"), KeySymbols::parse("Alt+Ctrl+J"), true},
        SameCase{KeySymbols::parse("⌥Space"), KeySymbols::parse("Alt+Space"), true},
        SameCase{KeySymbols::parse("Ctrl+Alt+j"), QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_J)), true},
        // What the recorder hears from the keypad is the same shortcut.
        SameCase{QKeySequence(QKeyCombination(Qt::AltModifier | Qt::KeypadModifier, Qt::Key_5)), KeySymbols::parse("Alt+5"), true},
        SameCase{KeySymbols::parse("Alt+Space"), KeySymbols::parse("Alt+Shift+Space"), false},
        SameCase{KeySymbols::parse("Ctrl+Alt+J"), KeySymbols::parse("Ctrl+Alt+K"), false},
        SameCase{KeySymbols::parse("Ctrl+J"), KeySymbols::parse("Meta+J"), false},
        // No keys hold nothing, so they never clash.
        SameCase{QKeySequence(), QKeySequence(), false},
        SameCase{QKeySequence(), KeySymbols::parse("Alt+Space"), false}));

} // namespace
