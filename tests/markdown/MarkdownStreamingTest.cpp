// A growing answer: the incremental document must end up exactly where a
// parse of the whole text does, while reusing the rows before the last
// top-level block, and the list model must signal only what changed.
#include "MarkdownTestSupport.h"

#include "Features/Markdown/MarkdownBlockModel.h"
#include "Features/Markdown/MarkdownDocument.h"
#include "Features/Markdown/MarkdownParser.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Texts whose structure changes as they grow: a paragraph that becomes a
// setext heading or a table, a fence that stays open, lists that turn loose,
// quotes with lazy lines, CRLF, a late reference definition, characters
// outside the BMP.
const char* const kCorpus[] = {
    "# Title\n\nSome *text* with `code` and a [link](https://example.com).\n\nSecond para\ncontinues here.\n",
    "Intro line\n| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |\n\nAfter the table.\n",
    "Heading by underline\n===\n\nAnother\n---\n\n- a\n- b\n\n- c loose\n\n1. x\n2. y\n",
    "```python\ndef f():\n    return 1\n```\n\nText after code.\n\n```\nunclosed fence\nkeeps going",
    "> quoted\nlazy line\n> - item\n>   more\n\nout of the quote\n\n***\n\n<div>\nraw <b>html</b>\n</div>\n",
    "- [ ] open task\n- [x] done task\n  - nested\n    ```sh\n    ls -la\n    ```\n- last\n",
    "Line one\r\nLine two\r\n\r\n# Head\r\n\r\n| h |\r\n|---|\r\n| c |\r\n",
    "Emoji 😀 and 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 in text.\n\n- 🍎 apple\n- 🍐 pear\n\n`😀`\n",
    "See [the docs][d] and [more][m].\n\nMiddle paragraph.\n\n[d]: https://example.com/docs\n[m]: https://example.com/more\n",
    "    indented code\n    more\n\npara\n\n    code again\n\n- item\n\n      code in item\n",
    "Text with a trailing break  \nnext\n\n1) paren\n2) list\n\nfoo@example.com and www.example.com\n",
    "Code:\n\n```cpp\nint main() {\n\tif (a) {\n\t\treturn 1;\n\t}\n  ``not a fence\n~~~ nor this\n}\n\n\n```\nafter\n~~~\ntilde fence\n````\n~~~~\n",
    "```\nno language\r\nwith a CRLF line\n```\n\n   ```py\n   indented fence\n  less indented\n   ```\n- ```\n  in a list\n  ```\n",
};

// The reference side of the comparisons: a parse with no memory of earlier text. The default style
// has to match the one a fresh MarkdownDocument starts with, because the block comparison below
// also takes in what was rendered with it.
QList<MarkdownBlock> parseAll(const QString& text, const MarkdownStyle& style = {})
{
    return MarkdownParser::parse(text, style).blocks;
}

// The parameters are an index into kCorpus and the number of UTF-16 code units added per step.
class StreamingEquivalence : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(StreamingEquivalence, GrowingTextMatchesAFullParseAtEveryStep)
{
    const auto [corpusIndex, chunk] = GetParam();
    const QString full = QString::fromUtf8(kCorpus[corpusIndex]);
    MarkdownDocument doc;
    // The loop has no end condition because the last step usually overshoots. With 10 characters
    // and a chunk of 4, end runs 4, 8, 12; the prefix is clamped to 10 and the check at the bottom
    // then leaves the loop. The chunk must be above zero or the loop would never finish.
    for (qsizetype end = chunk; ; end += chunk) {
        const QString prefix = full.left(qMin(end, full.size()));
        // The same document lives through all the steps, so each call builds on the state left by
        // the shorter prefix. A fresh document per step would only compare one full parse with
        // another.
        doc.setText(prefix);
        // A prefix that ends inside a surrogate pair is compared without it.
        QString comparable = prefix;
        // QString counts UTF-16 units and an emoji takes two, so a chunk of 1 is bound to stop
        // between them. The document leaves the lone half out of its blocks, hence the expected
        // side must drop it as well.
        if (!comparable.isEmpty() && comparable.back().isHighSurrogate())
            comparable.chop(1);
        // The described form comes first because its string lists give a readable diff on failure.
        // The comparison of the blocks themselves follows to catch differences that the
        // description doesn't show. Both are ASSERTs, so a run stops at the first prefix that
        // diverges instead of repeating the failure for each longer one.
        ASSERT_EQ(describe(doc.blocks()), describe(parseAll(comparable)))
            << "after " << prefix.size() << " of " << full.size() << " characters";
        ASSERT_EQ(doc.blocks(), parseAll(comparable));
        // Tested after the comparisons, so that the complete text is compared too before the loop
        // ends.
        if (end >= full.size())
            break;
    }
}

// The range follows the size of kCorpus, so a text added there is picked up without a change here.
// 13 texts with 4 chunk sizes give 52 cases. Chunk 1 visits every possible prefix, while 50 can
// bring several blocks in one step.
INSTANTIATE_TEST_SUITE_P(Markdown, StreamingEquivalence,
                         ::testing::Combine(::testing::Range(0, int(std::size(kCorpus))),
                                            ::testing::Values(1, 4, 7, 50)));

TEST(MarkdownDocumentStreaming, ReusesRowsBeforeTheLastTopLevelBlock)
{
    MarkdownDocument doc;
    doc.setText(QStringLiteral("# A\n\npara one\n\n- x\n- y\n\nlast line\n"));
    // Rows are not top-level blocks: the list is one block but gives a row per item, so the five
    // rows are heading, paragraph, x, y and last paragraph. The indexes used below depend on this
    // count.
    ASSERT_EQ(doc.blocks().size(), 5);
    const QList<quint64> before = doc.revisions();

    // The old text is a true prefix of the new one, which is what allows reuse. "and more" follows
    // a single newline, so it continues the last paragraph and doesn't start a sixth row.
    const MarkdownDocumentChange change = doc.setText(QStringLiteral("# A\n\npara one\n\n- x\n- y\n\nlast line\nand more"));
    EXPECT_EQ(doc.lastReusedRows(), 4);      // only the last paragraph was parsed again
    EXPECT_EQ(change.changedRows, QList<int>{4});
    EXPECT_EQ(change.oldCount, 5);
    EXPECT_EQ(change.newCount, 5);
    EXPECT_EQ(doc.revisions().mid(0, 4), before.mid(0, 4));
    // Revisions are only compared for equality: a different value means different content, and
    // nothing is assumed about the order or size of the numbers.
    EXPECT_NE(doc.revisions().at(4), before.at(4));
}

TEST(MarkdownDocumentStreaming, ABlockStartedOnTheUnfinishedLineKeepsTheOneBeforeOpen)
{
    // "|" after a table is a paragraph until the line grows into a row.
    MarkdownDocument doc;
    // The lone "|" makes a second block, yet the table before it must not be treated as settled.
    // If it were, the finished line would be parsed apart from its table and could not become the
    // row 1,2 expected below.
    doc.setText(QStringLiteral("| a | b |\n|---|---|\n|"));
    EXPECT_EQ(describe(doc.blocks()), (QStringList{"TABLE -,- | a,b", "P |"}));
    doc.setText(QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |"));
    EXPECT_EQ(describe(doc.blocks()), (QStringList{"TABLE -,- | a,b | 1,2"}));
}

TEST(MarkdownDocumentStreaming, UnchangedRowsOfTheLastBlockKeepTheirRevision)
{
    // The last top-level block is a list: adding an item re-parses the list,
    // but the earlier items come out equal and keep their revision.
    MarkdownDocument doc;
    doc.setText(QStringLiteral("- a\n- b\n"));
    const QList<quint64> before = doc.revisions();
    const MarkdownDocumentChange change = doc.setText(QStringLiteral("- a\n- b\n- c"));
    // changedRows names only rows that existed before and now differ. The appended item at index 2
    // shows up solely through the counts going from 2 to 3.
    EXPECT_TRUE(change.changedRows.isEmpty());
    EXPECT_EQ(change.oldCount, 2);
    EXPECT_EQ(change.newCount, 3);
    EXPECT_EQ(doc.revisions().mid(0, 2), before);
}

TEST(MarkdownDocumentStreaming, ARowThatTurnsIntoAnotherKindIsChangedInPlace)
{
    MarkdownDocument doc;
    doc.setText(QStringLiteral("para\n\nTitle\n"));
    // The underline counts even without a newline after it. Row 1 goes from paragraph to heading
    // while the number of rows stays at 2, so it is reported as a change and not as a removal plus
    // an insertion.
    const MarkdownDocumentChange change = doc.setText(QStringLiteral("para\n\nTitle\n==="));
    EXPECT_EQ(change.changedRows, QList<int>{1});
    EXPECT_EQ(describe(doc.blocks()), (QStringList{"P para", "H1 Title"}));
}

TEST(MarkdownDocumentStreaming, ShrinkingOrEditedTextIsParsedInFullAndKeepsEqualRows)
{
    MarkdownDocument doc;
    doc.setText(QStringLiteral("one\n\ntwo\n\nthree\n\nfour"));
    const QList<quint64> before = doc.revisions();

    // An edit in the middle: only that row changes.
    MarkdownDocumentChange change = doc.setText(QStringLiteral("one\n\nTWO\n\nthree\n\nfour"));
    // The new text doesn't start with the old one, so no rows are skipped by the parse. The
    // revisions kept below therefore come from comparing the newly parsed rows with the old ones,
    // which is a separate mechanism from reuse.
    EXPECT_EQ(doc.lastReusedRows(), 0);
    EXPECT_EQ(change.changedRows, QList<int>{1});
    EXPECT_EQ(doc.revisions().at(0), before.at(0));
    EXPECT_EQ(doc.revisions().at(2), before.at(2));

    // A shorter text: rows at the end go away.
    change = doc.setText(QStringLiteral("one\n\nTWO"));
    EXPECT_EQ(change.oldCount, 4);
    EXPECT_EQ(change.newCount, 2);
    // Rows 2 and 3 vanish through the counts alone. Rows 0 and 1 are equal to what was there, so
    // nothing is listed as changed.
    EXPECT_TRUE(change.changedRows.isEmpty());

    change = doc.setText(QString());
    EXPECT_EQ(change.newCount, 0);
    EXPECT_TRUE(doc.blocks().isEmpty());

    // And it streams again from scratch.
    doc.setText(QStringLiteral("new\n\ntext"));
    EXPECT_EQ(describe(doc.blocks()), (QStringList{"P new", "P text"}));
}

TEST(MarkdownDocumentStreaming, LateReferenceDefinitionRelinksAnEarlierParagraph)
{
    MarkdownDocument doc;
    doc.setText(QStringLiteral("See [docs].\n\nMore text.\n\n"));
    // Makes sure the link is absent at first; otherwise the final check would prove nothing. Row 0
    // lies before the last block, so plain reuse would keep its unlinked text after the definition
    // arrives.
    ASSERT_FALSE(doc.blocks().at(0).richText.contains(QStringLiteral("<a ")));
    doc.setText(QStringLiteral("See [docs].\n\nMore text.\n\n[docs]: https://example.com/docs\n"));
    EXPECT_TRUE(doc.blocks().at(0).richText.contains(QStringLiteral("<a href=\"https://example.com/docs\">")));
}

TEST(MarkdownDocumentStreaming, SurrogatePairSplitAcrossDeltasIsNotMangled)
{
    const QString text = QStringLiteral("a😀b");
    MarkdownDocument doc;
    // The text is four UTF-16 units long: a, two for the emoji, b. Since setText takes the whole
    // text each time, the half left out here comes back with its partner in the next call.
    doc.setText(text.left(2));   // "a" + high surrogate
    EXPECT_EQ(describe(doc.blocks()), QStringList{"P a"});
    doc.setText(text);
    EXPECT_EQ(describe(doc.blocks()), QStringList{"P a😀b"});
}

TEST(MarkdownDocumentStreaming, StyleChangeRerendersEveryRow)
{
    MarkdownDocument doc;
    doc.setText(QStringLiteral("`a`\n\n`b`"));
    MarkdownStyle style;
    style.fontPixelSize = 30;
    // The text stays the same, but richText has font sizes written into it, so rows rendered with
    // the old style can't be kept. Setting an equal style again must give an empty change.
    const MarkdownDocumentChange change = doc.setStyle(style);
    EXPECT_EQ(change.changedRows, (QList<int>{0, 1}));
    EXPECT_TRUE(doc.blocks().at(0).richText.contains(QStringLiteral("font-size:26px")));
    EXPECT_TRUE(doc.setStyle(style).isEmpty());
}

// The list model on top: what a view is told.
struct ModelSpies {
    // The spies record from construction on. Create them after the initial setMarkdown to leave
    // its insertion out of the counts, or before it when that insertion is itself under test.
    explicit ModelSpies(MarkdownBlockModel& m)
        : changed(&m, &QAbstractItemModel::dataChanged)
        , inserted(&m, &QAbstractItemModel::rowsInserted)
        , removed(&m, &QAbstractItemModel::rowsRemoved)
        , reset(&m, &QAbstractItemModel::modelReset)
    {
    }
    void clear() { changed.clear(); inserted.clear(); removed.clear(); reset.clear(); }
    QSignalSpy changed, inserted, removed, reset;
};

// Takes the arguments of one dataChanged signal, whose first two are the top left and bottom right
// index. Both ends are inclusive, so a single changed row 1 comes out as (1, 1).
std::pair<int, int> range(const QList<QVariant>& args)
{
    return {args.at(0).toModelIndex().row(), args.at(1).toModelIndex().row()};
}

TEST(MarkdownBlockModelSignals, StreamingTellsOnlyTheRowThatChanged)
{
    MarkdownBlockModel model;
    // Checks the model's consistency as its signals arrive. In Warning mode it logs problems and
    // doesn't fail the test by itself.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    ModelSpies spies(model);

    model.setMarkdown(QStringLiteral("# Title\n\nfirst para"));
    EXPECT_EQ(model.count(), 2);
    // Both rows arrive in one signal. The arguments of rowsInserted are parent, first and last,
    // with last inclusive, so 0 and 1 stand for two rows.
    ASSERT_EQ(spies.inserted.size(), 1);
    EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 0);
    EXPECT_EQ(spies.inserted.at(0).at(2).toInt(), 1);
    const quint64 titleRevision = model.data(model.index(0), MarkdownBlockModel::RevisionRole).toULongLong();
    const quint64 paragraphRevision = model.data(model.index(1), MarkdownBlockModel::RevisionRole).toULongLong();
    spies.clear();

    // Text grows inside the last paragraph: one dataChanged for row 1 only.
    model.setMarkdown(QStringLiteral("# Title\n\nfirst paragraph"));
    ASSERT_EQ(spies.changed.size(), 1);
    EXPECT_EQ(range(spies.changed.at(0)), std::make_pair(1, 1));
    EXPECT_TRUE(spies.inserted.isEmpty());
    EXPECT_TRUE(spies.removed.isEmpty());
    EXPECT_TRUE(spies.reset.isEmpty());
    EXPECT_EQ(model.data(model.index(0), MarkdownBlockModel::RevisionRole).toULongLong(), titleRevision);
    EXPECT_NE(model.data(model.index(1), MarkdownBlockModel::RevisionRole).toULongLong(), paragraphRevision);
    spies.clear();

    // A new block starts: the previous one is unchanged, a row is inserted.
    model.setMarkdown(QStringLiteral("# Title\n\nfirst paragraph\n\n```"));
    EXPECT_TRUE(spies.changed.isEmpty());
    ASSERT_EQ(spies.inserted.size(), 1);
    EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 2);
    EXPECT_EQ(model.data(model.index(2), MarkdownBlockModel::KindRole).toString(), QStringLiteral("code"));
    spies.clear();

    // Code streams into the open fence: only the code row changes.
    model.setMarkdown(QStringLiteral("# Title\n\nfirst paragraph\n\n```py\nx = 1\ny"));
    ASSERT_EQ(spies.changed.size(), 1);
    EXPECT_EQ(range(spies.changed.at(0)), std::make_pair(2, 2));
    // The numbers form one newline-separated string, one per code line. The unfinished line "y"
    // already counts, giving 1 and 2 for the two lines after the fence.
    EXPECT_EQ(model.data(model.index(2), MarkdownBlockModel::LineNumbersRole).toString(), QStringLiteral("1\n2"));
    EXPECT_EQ(model.data(model.index(2), MarkdownBlockModel::HeaderLabelRole).toString(), QStringLiteral("py"));
}

TEST(MarkdownBlockModelSignals, ParagraphBecomingTableReplacesAndInsertsRows)
{
    MarkdownBlockModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setMarkdown(QStringLiteral("Intro\n| a | b |"));
    ASSERT_EQ(model.count(), 1);
    ModelSpies spies(model);
    // The delimiter line turns "| a | b |" from paragraph text into a table header, so the
    // existing row shrinks to "Intro" and a second row appears in the same update.
    model.setMarkdown(QStringLiteral("Intro\n| a | b |\n|---|---|"));
    EXPECT_EQ(model.count(), 2);
    ASSERT_EQ(spies.changed.size(), 1);      // row 0 lost its second line
    EXPECT_EQ(range(spies.changed.at(0)), std::make_pair(0, 0));
    ASSERT_EQ(spies.inserted.size(), 1);     // row 1 is the table
    EXPECT_EQ(model.data(model.index(1), MarkdownBlockModel::KindRole).toString(), QStringLiteral("table"));
    EXPECT_EQ(model.data(model.index(1), MarkdownBlockModel::TableColumnCountRole).toInt(), 2);
}

TEST(MarkdownBlockModelSignals, ReplacingTheTextRemovesRowsWithoutAReset)
{
    MarkdownBlockModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.setMarkdown(QStringLiteral("a\n\nb\n\nc"));
    ModelSpies spies(model);
    model.setMarkdown(QStringLiteral("a"));
    EXPECT_EQ(model.count(), 1);
    // Rows 1 to 2 go in a single removal with inclusive bounds. A reset would also give the right
    // content, but it makes views drop their state, so it is ruled out below.
    ASSERT_EQ(spies.removed.size(), 1);
    EXPECT_EQ(spies.removed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(spies.removed.at(0).at(2).toInt(), 2);
    EXPECT_TRUE(spies.changed.isEmpty());
    EXPECT_TRUE(spies.reset.isEmpty());
}

TEST(MarkdownBlockModelSignals, SettingTheSameTextOrFontSignalsNothing)
{
    MarkdownBlockModel model;
    model.setMarkdown(QStringLiteral("a"));
    QSignalSpy textSpy(&model, &MarkdownBlockModel::markdownChanged);
    QSignalSpy fontSpy(&model, &MarkdownBlockModel::fontChanged);
    ModelSpies spies(model);
    model.setMarkdown(QStringLiteral("a"));
    // Feeds the model its own current font, so the setter has to compare values before it signals.
    model.setFont(model.font());
    EXPECT_EQ(textSpy.size(), 0);
    EXPECT_EQ(fontSpy.size(), 0);
    EXPECT_TRUE(spies.changed.isEmpty());
}

TEST(MarkdownBlockModelRoles, ContainersAndTableCellsReachQml)
{
    MarkdownBlockModel model;
    // The quote is indented by two spaces and so belongs to the list item, while the unindented
    // table ends the list. That gives three rows: item text, quoted text, table.
    model.setMarkdown(QStringLiteral("- [x] done\n\n  > inside\n\n| a | b |\n|:-:|--:|\n| 1 | 2 |"));
    ASSERT_EQ(model.count(), 3);
    const QVariantList first = model.data(model.index(0), MarkdownBlockModel::ContainersRole).toList();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.at(0).toMap().value("kind").toString(), QStringLiteral("item"));
    EXPECT_EQ(first.at(0).toMap().value("task").toString(), QStringLiteral("done"));
    EXPECT_TRUE(first.at(0).toMap().value("showsMarker").toBool());

    const QVariantList second = model.data(model.index(1), MarkdownBlockModel::ContainersRole).toList();
    // Containers are listed from the outside in: the item first, then the quote within it. The
    // item's marker shows only on its first row, so here showsMarker is false although the row
    // still belongs to the item.
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second.at(0).toMap().value("kind").toString(), QStringLiteral("item"));
    EXPECT_FALSE(second.at(0).toMap().value("showsMarker").toBool());
    EXPECT_EQ(second.at(1).toMap().value("kind").toString(), QStringLiteral("quote"));
    EXPECT_EQ(model.data(model.index(1), MarkdownBlockModel::QuoteDepthRole).toInt(), 1);
    EXPECT_EQ(model.data(model.index(1), MarkdownBlockModel::ListDepthRole).toInt(), 1);

    EXPECT_EQ(model.data(model.index(2), MarkdownBlockModel::TableAlignmentsRole).toStringList(),
              (QStringList{"center", "right"}));
    const QVariantList rows = model.data(model.index(2), MarkdownBlockModel::TableRowsRole).toList();
    // The header line is not among the rows, so a table with one header and one body line gives a
    // single entry with two cells.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toStringList().size(), 2);
}

}
