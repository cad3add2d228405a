// A plain text in rows (reasoning, tool results): where rows end, and that a
// text streamed in pieces gives the rows the whole text gives, while only
// its last row is told to change.
#include "Features/Markdown/MarkdownBlock.h"
#include "Features/Markdown/PlainTextRows.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// starts holds the offset at which each row begins, so its size is the number of rows. Each row is
// copied out as a string for comparison.
QStringList rowsOf(const QString& text, const QList<qsizetype>& starts)
{
    QStringList out;
    for (int row = 0; row < starts.size(); ++row)
        out.append(PlainTextRows::rowText(text, starts, row).toString());
    return out;
}

// Each line ends in a break and carries its number, so no two are alike and a misplaced row shows:
// lines(2, "a") gives "a 0\na 1\n".
QString lines(int count, const QString& line)
{
    QString out;
    for (int i = 0; i < count; ++i)
        out += line + QStringLiteral(" %1\n").arg(i);
    return out;
}

} // namespace

TEST(PlainTextRows, RowsEndAtALineBreakPastTheirLengthOrWithinALongRun)
{
    // The three long texts force different row ends: 400 lines of 55 to 57 characters with their
    // breaks, 20,000 characters with spaces but no break, and 2,500 characters with neither.
    const QString prose = lines(400, QStringLiteral("Checking the second case again, the total stays zero"));
    const QString oneLine = QStringLiteral("word ").repeated(4000);
    const QString run = QStringLiteral("0123456789").repeated(250);
    struct Case {
        const char* what;
        QString text;
        // An upper limit for each row, not the exact length. The short case has 8 + 1 + 9 = 18
        // characters, so both of its lines may share a row.
        qsizetype longestRow;
    };
    const Case cases[] = {
        {"empty", QString(), 0},
        {"short", QStringLiteral("one line\ntwo lines"), 18},
        {"lines", prose, MarkdownParts::plainMaxCharacters},
        {"one line of words", oneLine, MarkdownParts::plainMaxCharacters},
        {"a run without white space", run, MarkdownParts::unbrokenCharacters},
    };
    for (const Case& c : cases) {
        const QList<qsizetype> starts = PlainTextRows::rowStarts(c.text);
        const QStringList rows = rowsOf(c.text, starts);
        // Nothing is lost or added but the line breaks that end rows.
        QString joined;
        for (int row = 0; row < rows.size(); ++row) {
            joined += rows.at(row);
            // A row's text leaves out the break that ended it, so it is put back when the
            // character before the next start is one. A row cut inside a line lost nothing and
            // gets nothing back.
            if (row + 1 < rows.size() && c.text.at(starts.at(row + 1) - 1) == QLatin1Char('\n'))
                joined += QLatin1Char('\n');
            EXPECT_LE(rows.at(row).size(), c.longestRow) << c.what << " row " << row;
        }
        EXPECT_EQ(joined, c.text) << c.what;
    }
    // Rows of prose end at the first line break past their length.
    const QList<qsizetype> starts = PlainTextRows::rowStarts(prose);
    // Must stop the test when it fails, since starts.at(1) is read next.
    ASSERT_GT(starts.size(), 2);
    EXPECT_EQ(prose.at(starts.at(1) - 1), QLatin1Char('\n'));
    EXPECT_GT(starts.at(1), MarkdownParts::plainCharacters);
    // A line here has at most 57 characters with its break, so the first break past
    // plainCharacters comes well within 100 more.
    EXPECT_LT(starts.at(1), MarkdownParts::plainCharacters + 100);
}

TEST(PlainTextRows, AStreamedTextGetsTheRowsOfTheWholeAndChangesOnlyItsLastRow)
{
    // Holds both ways a row can end: 600 short numbered lines, then a run of 2,500 characters
    // without white space that has to be cut inside.
    const QString whole = lines(600, QStringLiteral("Let me check the list once more")) + QStringLiteral("x").repeated(2500)
                          + QStringLiteral(" done");
    PlainTextRows rows;
    QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    for (qsizetype at = 0; at < whole.size();) {
        // The step of 37 doesn't match the line length of 34 to 36, so pieces end at varying
        // places within lines. min() makes the last step land exactly on the end, which also ends
        // the loop.
        at = std::min(whole.size(), at + 37);
        // Taken before the update: the row that was last until now is the one that grows, even if
        // further rows are inserted after it.
        const int countBefore = rows.count();
        // Only this spy is emptied, as it is checked for each step. The other two count over the
        // whole stream.
        changed.clear();
        rows.setText(whole.left(at));
        // Rows before the last stay as they were.
        ASSERT_EQ(changed.size(), 1);
        // Arguments 0 and 1 are the first and last changed index. Both being the same row means
        // that no earlier row is redrawn.
        EXPECT_EQ(changed.first().at(0).value<QModelIndex>().row(), countBefore - 1);
        EXPECT_EQ(changed.first().at(1).value<QModelIndex>().row(), countBefore - 1);
    }
    EXPECT_EQ(reset.size(), 0);
    EXPECT_GT(inserted.size(), 3);
    const QList<qsizetype> starts = PlainTextRows::rowStarts(whole);
    ASSERT_EQ(rows.count(), starts.size());
    for (int row = 0; row < rows.count(); ++row) {
        EXPECT_EQ(rows.data(rows.index(row), PlainTextRows::TextRole).toString(),
                  PlainTextRows::rowText(whole, starts, row).toString())
            << row;
    }

    // Another text starts over.
    rows.setText(QStringLiteral("Something else"));
    // The new text doesn't continue the old one, so the rows can't be kept and the model resets,
    // for the first time in this test.
    EXPECT_EQ(reset.size(), 1);
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(rows.data(rows.index(0), PlainTextRows::TextRole).toString(), QStringLiteral("Something else"));
}
