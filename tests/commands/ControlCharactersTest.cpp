// Hidden characters written out where text from someone else is shown.
#include "Core/Text/ControlCharacters.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below. `in` goes through shownVisibly and the result must equal `out`
// exactly; `what` is printed only when that comparison fails, to name the row.
struct Case {
    const char* what;
    QString in;
    QString out;
};

TEST(ControlCharactersTest, HiddenCharactersAreWrittenOutAndEverythingElseIsKept)
{
    const Case cases[] = {
        {"plain text", QStringLiteral("npx -y server --root ~/Notes"), QStringLiteral("npx -y server --root ~/Notes")},
        {"empty", QString(), QString()},
        {"line breaks and tab", QStringLiteral("a\nb\r\nc\td"), QStringLiteral("a\\nb\\r\\nc\\td")},
        {"escape and NUL", QStringLiteral("x\x1b[2Jy") + QChar(0) + QStringLiteral("z"),
         QStringLiteral("x\\u{001B}[2Jy\\u{0000}z")},
        {"DEL and a C1 control (NEL)", QStringLiteral("a\u007Fb\u0085c"), QStringLiteral("a\\u{007F}b\\u{0085}c")},
        {"line and paragraph separators", QStringLiteral("one\u2028two\u2029three"),
         QStringLiteral("one\\u{2028}two\\u{2029}three")},
        // "rm -rf ~ #txt.exe" reading backwards from the override on.
        {"right-to-left override", QStringLiteral("run \u202Eexe.txt"), QStringLiteral("run \\u{202E}exe.txt")},
        {"embeddings, marks and isolates",
         QStringLiteral("\u202A\u202B\u202C\u202D\u200E\u200F\u061C\u2066\u2067\u2068\u2069"),
         QStringLiteral("\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{200E}\\u{200F}\\u{061C}\\u{2066}\\u{2067}"
                        "\\u{2068}\\u{2069}")},
        // Joiners make emoji and scripts; they stay.
        {"letters, emoji with joiners, accents",
         QStringLiteral("Caf\u00E9 \U0001F468\u200D\U0001F469\u200D\U0001F467 \u05E9\u05DC\u05D5\u05DD"),
         QStringLiteral("Caf\u00E9 \U0001F468\u200D\U0001F469\u200D\U0001F467 \u05E9\u05DC\u05D5\u05DD")},
        {"a backslash already there is kept", QStringLiteral("C:\\new"), QStringLiteral("C:\\new")},
        {"hidden character after a surrogate pair", QStringLiteral("\U0001F600\n"), QStringLiteral("\U0001F600\\n")},
    };
    // EXPECT_EQ lets the loop go on after a failing row, so one run reports each broken case.
    for (const Case& c : cases)
        EXPECT_EQ(ControlCharacters::shownVisibly(c.in), c.out) << c.what;
}

} // namespace
