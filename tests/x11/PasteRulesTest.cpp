// The paste's pure rules: the verdict told to the user, and the text a
// terminal is given.
#include "Features/TextInsertion/PasteVerification.h"
#include "Features/TextInsertion/TerminalText.h"

#include <gtest/gtest.h>

namespace {

// Builds a read that succeeded. Leaving out the selection keeps it at nullopt, which is a
// different state from a selection holding an empty string.
FocusedTextState answered(const QString& text, std::optional<QString> selection = std::nullopt)
{
    FocusedTextState state;
    state.read = true;
    state.text = text;
    state.selection = std::move(selection);
    return state;
}

// Sets only the unanswered flag, so text and selection keep their defaults and read is not set.
// That separates it from answered(QString()), whose text is empty but was really read.
FocusedTextState unanswered()
{
    FocusedTextState state;
    state.unanswered = true;
    return state;
}

// Not on the accessibility bus, no focused text, or a read never made.
const FocusedTextState notShown;

// One row of the verdict table: before and after are the focused text read on either side of the
// paste, and fetched tells whether the pasted text was requested.
struct VerdictCase {
    const char* name;
    bool fetched;
    FocusedTextState before;
    FocusedTextState after;
    PasteVerdict expected;
};

TEST(PasteVerdict, NothingChangedOnlyWhenBothReadsAnsweredAlike)
{
    const QString line = QStringLiteral("first line");
    // Without a fetch the expected verdict is notTaken whatever the reads say. With one,
    // notChanged needs two answered reads that agree in both text and selection; a missing read
    // proves nothing, so pasted stands. The row going from unanswered() to answered(QString())
    // guards this: comparing texts alone could take empty against empty for no change.
    const VerdictCase cases[] = {
        {"no fetch, reads equal", false, answered(line), answered(line), PasteVerdict::notTaken},
        {"no fetch, reads unanswered", false, unanswered(), unanswered(), PasteVerdict::notTaken},
        {"no fetch, not on the bus", false, notShown, notShown, PasteVerdict::notTaken},
        {"fetched, text changed", true, answered(line), answered(QStringLiteral("ANSWER")), PasteVerdict::pasted},
        {"fetched, selection went", true, answered(line, line), answered(line), PasteVerdict::pasted},
        {"fetched, selection changed", true, answered(line, line), answered(line, QStringLiteral("first")),
         PasteVerdict::pasted},
        {"fetched, both answered alike", true, answered(line), answered(line), PasteVerdict::notChanged},
        {"fetched, alike with the same selection", true, answered(line, line), answered(line, line),
         PasteVerdict::notChanged},
        {"fetched, before unanswered", true, unanswered(), notShown, PasteVerdict::pasted},
        {"fetched, before unanswered, after equal to nothing", true, unanswered(), answered(QString()),
         PasteVerdict::pasted},
        {"fetched, after unanswered", true, answered(line), unanswered(), PasteVerdict::pasted},
        {"fetched, focus gone after", true, answered(line), notShown, PasteVerdict::pasted},
        {"fetched, not on the bus", true, notShown, notShown, PasteVerdict::pasted},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
    for (const VerdictCase& c : cases)
        EXPECT_EQ(PasteVerification::verdict(c.fetched, c.before, c.after), c.expected) << c.name;
}

TEST(TerminalText, EscapeSequencesAndControlsAreRemovedTextAndLineBreaksKept)
{
    const QString esc(QChar(0x1b));
    // A sequence goes as a whole: ESC [1;31m before "red" leaves just "red", and one cut off by
    // the end of the text is dropped up to there. The lone C1 character 0x9b is removed by itself,
    // so the "201~" after it stays as plain text. The control row splits its literals because a
    // hex escape takes in every hex digit that follows: "\x03b" would be one character.
    const struct {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        {"plain", QStringLiteral("ls -la | grep ü ✓"), QStringLiteral("ls -la | grep ü ✓")},
        {"tabs and line breaks", QStringLiteral("a\tb\nc\r\nd"), QStringLiteral("a\tb\nc\r\nd")},
        {"bracketed paste end, then a command", QStringLiteral("fine") + esc + QStringLiteral("[201~\ntouch INJECTED"),
         QStringLiteral("fine\ntouch INJECTED")},
        {"bracketed paste start", esc + QStringLiteral("[200~x"), QStringLiteral("x")},
        {"colour", esc + QStringLiteral("[1;31mred") + esc + QStringLiteral("[0m"), QStringLiteral("red")},
        {"title by OSC, BEL-ended", esc + QStringLiteral("]0;pwned\ak"), QStringLiteral("k")},
        {"OSC 52, ST-ended", esc + QStringLiteral("]52;c;Zm9v") + esc + QStringLiteral("\\after"),
         QStringLiteral("after")},
        {"DCS", esc + QStringLiteral("P1$qm") + esc + QStringLiteral("\\z"), QStringLiteral("z")},
        {"two-character escape", esc + QStringLiteral("7x") + esc + QStringLiteral("(By"), QStringLiteral("xy")},
        {"unfinished at the end", QStringLiteral("tail") + esc + QStringLiteral("[20"), QStringLiteral("tail")},
        {"lone escape at the end", QStringLiteral("tail") + esc, QStringLiteral("tail")},
        {"C0, DEL and C1 controls", QStringLiteral("a\x03" "b\x04" "c\x7f" "d") + QChar(0x9b) + QStringLiteral("201~e"),
         QStringLiteral("abcd201~e")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalText::inert(c.text), c.expected) << c.name;
}

} // namespace
