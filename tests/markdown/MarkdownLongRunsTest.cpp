// Runs of text without white space (a hash list, a base64 blob, a long URL)
// are drawn in rows of bounded length, as the text view lays out a word it
// can break nowhere in one step; the rows read, joined, as the text came.
#include "Features/Markdown/MarkdownDocument.h"

#include "MarkdownTestSupport.h"

#include <gtest/gtest.h>

namespace {

QString letters(int count)
{
    return QStringLiteral("abcdefghij").repeated(count / 10);
}

// The longest run without white space in what a row shows.
qsizetype longestRun(const QString& shown)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (QChar c : shown) {
        run = (c == u' ' || c == u'\n' || c == u'\t' || c == u'⏎') ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// What a row shows: the rich text's text, or the plain text.
QString shownText(const MarkdownBlock& block)
{
    return block.kind == MarkdownBlockKind::PlainText ? block.code : plainOfRichText(block.richText);
}

// The rows' texts of one kind joined as they are drawn: a plain part that
// ended at a line break gives it back.
QString joined(const QList<MarkdownBlock>& blocks, MarkdownBlockKind kind)
{
    QString out;
    for (const MarkdownBlock& b : blocks) {
        if (b.kind != kind)
            continue;
        out += shownText(b);
        if (b.kind == MarkdownBlockKind::PlainText && b.endsAtLineBreak)
            out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

TEST(MarkdownLongRuns, ARunWithoutWhiteSpaceIsDrawnInBoundedRowsThatJoinToItExactly)
{
    const int most = MarkdownParts::unbrokenCharacters;
    const QString accented = QStringLiteral("e\u0301").repeated(1500);   // each letter two characters
    const QString emoji = QStringLiteral("\U0001F600").repeated(1500);   // each two UTF-16 units
    const QString underscored = QStringLiteral("abcd_efgh_").repeated(300); // many texts to the parser
    const QString spaced = QStringLiteral("Words with spaces ").repeated(400);
    struct Case {
        const char* name;
        QString markdown;
        MarkdownBlockKind kind; // of the rows that hold the text
        QString shown;          // what those rows show, joined
        int minimumRows;
    };
    const QList<Case> cases = {
        {"a word of 10,000 letters", letters(10000), MarkdownBlockKind::Paragraph, letters(10000), 10},
        {"a word past the line budget", letters(30000), MarkdownBlockKind::PlainText, letters(30000), 30},
        {"a heading of one long word", QStringLiteral("# ") + letters(3000), MarkdownBlockKind::Heading, letters(3000), 3},
        {"inline code of one long word", QStringLiteral("Run `") + letters(3000) + QStringLiteral("` now"),
         MarkdownBlockKind::Paragraph, QStringLiteral("Run ") + letters(3000) + QStringLiteral(" now"), 3},
        {"a long link text", QStringLiteral("[") + letters(3000) + QStringLiteral("](https://example.com/)"),
         MarkdownBlockKind::Paragraph, letters(3000), 3},
        {"a word the parser reads in many texts", underscored, MarkdownBlockKind::Paragraph, underscored, 3},
        {"a word of accented letters", accented, MarkdownBlockKind::Paragraph, accented, 3},
        {"a word of emoji", emoji, MarkdownBlockKind::Paragraph, emoji, 3},
        {"words with spaces", spaced, MarkdownBlockKind::Paragraph, spaced, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownDocument doc;
        doc.setText(c.markdown);
        EXPECT_EQ(doc.text(), c.markdown);
        int rows = 0;
        for (const MarkdownBlock& b : doc.blocks()) {
            if (b.kind != c.kind)
                continue;
            ++rows;
            const QString shown = shownText(b);
            // One more for a letter's accent, which stays with its letter.
            EXPECT_LE(longestRun(shown), most + 1) << "row " << rows;
            EXPECT_FALSE(shown.startsWith(QChar(0x0301))) << "an accent is kept with its letter";
            EXPECT_FALSE(shown.front().isLowSurrogate()) << "a character is never split";
        }
        EXPECT_GE(rows, c.minimumRows);
        // (Rich text drops the space a row ends in.)
        EXPECT_TRUE(joined(doc.blocks(), c.kind).remove(u' ') == QString(c.shown).remove(u' ')) << "nothing added or lost";
    }

    // A link cut into rows is a link in each.
    MarkdownDocument link;
    link.setText(cases.at(4).markdown);
    for (const MarkdownBlock& b : link.blocks())
        EXPECT_TRUE(b.richText.startsWith(QStringLiteral("<a href=\"https://example.com/\">"))) << b.richText.left(60).toStdString();
}

TEST(MarkdownLongRuns, AWordThatGrowsDeltaByDeltaEndsInTheRowsOfTheWholeWord)
{
    // Streamed in pieces of a few letters, inside the formatting budget and
    // past it: the rows are those of the word parsed at once.
    MarkdownBudget budget;
    budget.maxLineBytes = 2000;
    for (const QString& answer : {QStringLiteral("Here:\n\n") + letters(1900), QStringLiteral("Here:\n\n") + letters(5000)}) {
        SCOPED_TRACE(answer.size());
        MarkdownDocument growing({}, budget);
        for (qsizetype end = 0; end < answer.size(); end += 37)
            growing.setText(answer.left(end));
        growing.setText(answer);
        MarkdownDocument whole({}, budget);
        whole.setText(answer);
        EXPECT_EQ(describe(growing.blocks()), describe(whole.blocks()));
        EXPECT_EQ(growing.blocks(), whole.blocks());
        for (const MarkdownBlock& b : whole.blocks())
            EXPECT_LE(longestRun(shownText(b)), MarkdownParts::unbrokenCharacters);
    }
}
