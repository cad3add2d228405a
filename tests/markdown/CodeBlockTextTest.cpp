// Line numbers and the drawn code of a code block.
#include "MarkdownTestSupport.h"

#include "Features/Markdown/CodeBlockText.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
    const char* raw;
    int count;
    const char* numbers;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class LineNumbers : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineNumbers, OnePerPieceBetweenLineBreaks)
{
    const QString raw = QString::fromUtf8(GetParam().raw);
    EXPECT_EQ(CodeBlockText::lineCount(raw), GetParam().count);
    EXPECT_EQ(CodeBlockText::lineNumbers(raw), QString::fromUtf8(GetParam().numbers));
}

INSTANTIATE_TEST_SUITE_P(Markdown, LineNumbers,
                         ::testing::Values(LineCase{"", 1, "1"},
                                           LineCase{"x", 1, "1"},
                                           LineCase{"a\nb", 2, "1\n2"},
                                           LineCase{"a\nb\n", 3, "1\n2\n3"},   // a final line break counts one more
                                           LineCase{"\n\n", 3, "1\n2\n3"},
                                           LineCase{"a\r\nb", 2, "1\n2"}));

TEST(LineNumbers, CountIntoTwoDigitsAndBeyond)
{
    const QString raw = QString(120, QLatin1Char('\n'));
    const QStringList numbers = CodeBlockText::lineNumbers(raw).split(QLatin1Char('\n'));
    ASSERT_EQ(numbers.size(), 121);
    EXPECT_EQ(numbers.first(), QStringLiteral("1"));
    EXPECT_EQ(numbers.at(9), QStringLiteral("10"));
    EXPECT_EQ(numbers.last(), QStringLiteral("121"));
}

struct DrawnCase {
    const char* raw;
    const char* drawn;
};

void PrintTo(const DrawnCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class DrawnCode : public ::testing::TestWithParam<DrawnCase> {};

TEST_P(DrawnCode, ExpandsTabsToFourColumnStops)
{
    EXPECT_EQ(CodeBlockText::drawnCode(QString::fromUtf8(GetParam().raw)), QString::fromUtf8(GetParam().drawn));
}

INSTANTIATE_TEST_SUITE_P(Markdown, DrawnCode,
                         ::testing::Values(DrawnCase{"no tabs", "no tabs"},
                                           DrawnCase{"\tx", "    x"},
                                           DrawnCase{"ab\tx", "ab  x"},
                                           DrawnCase{"abcd\tx", "abcd    x"},
                                           DrawnCase{"a\n\tb\n\t\tc", "a\n    b\n        c"},
                                           DrawnCase{"😀\tx", "😀   x"}));

TEST(CodeBlockHeader, NamesTheLanguageOrCode)
{
    EXPECT_EQ(CodeBlockText::headerLabel(QStringLiteral("rust")), QStringLiteral("rust"));
    EXPECT_EQ(CodeBlockText::headerLabel(QString()), QStringLiteral("code"));
}

}
