// Answers of any size: long blocks come in parts that join into the whole,
// formatting stops at the budget with a note and the rest is kept exactly as
// plain parts, and a document that grows ends up where a fresh document of
// the same text does, past every budget, while a growing table or code block
// is never parsed again as a whole.
#include "MarkdownTestSupport.h"

#include "Features/Markdown/MarkdownBlockModel.h"
#include "Features/Markdown/MarkdownDocument.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

// Small budgets, so the texts that cross them stay small.
MarkdownBudget smallBudget()
{
    MarkdownBudget b;
    b.maxBytes = 6000;
    b.maxLineBytes = 700;
    b.maxPrefixColumns = 24;
    b.maxUnitBytes = 1800;
    return b;
}

QString words(int count, const QString& word = QStringLiteral("word"))
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(word + QString::number(i));
    return out.join(QLatin1Char(' '));
}

QString table(int rows, int firstRow = 0)
{
    QString out = QStringLiteral("| Name | Value | Note |\n|:-----|------:|:----:|\n");
    for (int i = firstRow; i < firstRow + rows; ++i)
        out += QStringLiteral("| item %1 | %2 | *n* `c%1` |\n").arg(i).arg(i * 7);
    return out;
}

QString code(int lines)
{
    QString out;
    for (int i = 0; i < lines; ++i)
        out += QStringLiteral("    value_%1 = compute(%1)  # step\n").arg(i);
    return out;
}

QStringList partsOf(const QList<MarkdownBlock>& blocks, MarkdownBlockKind kind)
{
    QStringList out;
    for (const MarkdownBlock& b : blocks) {
        if (b.kind != kind)
            continue;
        switch (kind) {
        case MarkdownBlockKind::Paragraph: out.append(plainOfRichText(b.richText)); break;
        default: out.append(b.code); break;
        }
    }
    return out;
}

// The text after the note, from the plain parts (a part that ended at a line
// break lost it).
QString plainRest(const MarkdownDocument& doc)
{
    QString out;
    bool afterNote = false;
    for (const MarkdownBlock& b : doc.blocks()) {
        if (b.kind == MarkdownBlockKind::Note) {
            afterNote = true;
            continue;
        }
        if (!afterNote)
            continue;
        EXPECT_EQ(b.kind, MarkdownBlockKind::PlainText);
        out += b.code;
        if (b.endsAtLineBreak)
            out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

TEST(MarkdownParts, LongBlocksComeInPartsThatJoinIntoTheWhole)
{
    // A long paragraph: parts cut at spaces, joining into the paragraph.
    const QString paragraph = words(900);
    MarkdownDocument doc;
    doc.setText(paragraph);
    const QStringList runs = partsOf(doc.blocks(), MarkdownBlockKind::Paragraph);
    ASSERT_GE(runs.size(), 3);
    EXPECT_EQ(runs.join(QString()), paragraph);
    for (int i = 0; i < doc.blocks().size(); ++i) {
        EXPECT_EQ(doc.blocks().at(i).part, i);
        EXPECT_EQ(doc.blocks().at(i).lastPart, i + 1 == doc.blocks().size());
    }

    // A long code block: parts of a hundred lines, numbered on.
    const QString lines = code(350);
    doc.setText(QStringLiteral("```py\n") + lines + QStringLiteral("```\n"));
    const QStringList codeParts = partsOf(doc.blocks(), MarkdownBlockKind::CodeBlock);
    ASSERT_EQ(codeParts.size(), 4);
    EXPECT_EQ(codeParts.join(QLatin1Char('\n')), lines.chopped(1));
    QList<int> firstLines;
    for (const MarkdownBlock& b : doc.blocks()) {
        firstLines.append(b.firstLine);
        EXPECT_EQ(b.language, QStringLiteral("py"));
    }
    EXPECT_EQ(firstLines, (QList<int>{1, 101, 201, 301}));

    // A long table: parts of MarkdownParts::tableRows rows, each with the
    // header; the model draws every part at the widths of the whole table.
    MarkdownBlockModel model;
    model.setMarkdown(table(120));
    const int tableParts = (120 + MarkdownParts::tableRows - 1) / MarkdownParts::tableRows;
    ASSERT_EQ(model.count(), tableParts);
    int rows = 0;
    QString widths;
    for (int i = 0; i < tableParts; ++i) {
        const MarkdownBlock& b = model.block(i);
        EXPECT_EQ(b.kind, MarkdownBlockKind::Table);
        EXPECT_EQ(b.table.header.size(), 3);
        rows += int(b.table.rows.size());
        const QString widthsOfPart = model.data(model.index(i), MarkdownBlockModel::TableColumnWidthsRole).toStringList().join(QLatin1Char(','));
        if (i == 0)
            widths = widthsOfPart;
        EXPECT_EQ(widthsOfPart, widths) << "part " << i;
        const QStringList columns = model.data(model.index(i), MarkdownBlockModel::TableColumnsRole).toStringList();
        ASSERT_EQ(columns.size(), 3);
        EXPECT_EQ(columns.first().contains(QStringLiteral("Name")), i == 0) << "the header row is drawn once";
        EXPECT_EQ(columns.first().count(QStringLiteral("<p ")), b.table.rows.size() + (i == 0 ? 1 : 0));
    }
    EXPECT_EQ(rows, 120);
    EXPECT_EQ(model.codeAt(0), QString());
}

TEST(MarkdownParts, CopyTakesEveryPartOfACodeBlock)
{
    MarkdownBlockModel model;
    const QString lines = code(250);
    model.setMarkdown(QStringLiteral("Intro\n\n```\n") + lines + QStringLiteral("```\n\nAfter"));
    ASSERT_EQ(model.count(), 5);
    for (int row = 1; row <= 3; ++row)
        EXPECT_EQ(model.codeAt(row), lines.chopped(1)) << row;
    EXPECT_EQ(model.data(model.index(2), MarkdownBlockModel::LineNumbersRole).toString().section(QLatin1Char('\n'), 0, 0),
              QStringLiteral("101"));
}

TEST(MarkdownBudgets, FormattingStopsWithANoteAndKeepsTheRestExactly)
{
    struct Case {
        const char* name;
        QString text;
        MarkdownDocument::Cut cut;
        QString plainFrom;   // where the plain text starts
    };
    const QString intro = QStringLiteral("# Title\n\nSome **bold** text.\n\n");
    QString deep;
    for (int i = 0; i < 40; ++i)
        deep += QString(i * 2, QLatin1Char(' ')) + QStringLiteral("- level %1\n").arg(i);
    QString many;
    for (int i = 0; many.size() < 9000; ++i)
        many += QStringLiteral("Paragraph %1 has a few words in it.\n\n").arg(i);
    const QString longLine = QStringLiteral("data: ") + QString(2000, QLatin1Char('x')) + QLatin1Char('\n');
    // One list item of many short lines.
    QString longItem = QStringLiteral("- first line of the item\n");
    for (int i = 0; i < 60; ++i)
        longItem += QStringLiteral("  ") + words(8, QStringLiteral("w%1x").arg(i)) + QLatin1Char('\n');
    const Case cases[] = {
        {"a line too long", intro + longLine + QStringLiteral("after\n"), MarkdownDocument::Cut::longLine, longLine},
        {"nested too deeply", intro + deep, MarkdownDocument::Cut::nesting, QString(24, QLatin1Char(' ')) + QStringLiteral("- level 12")},
        {"too long", many, MarkdownDocument::Cut::size, QString()},
        {"a list item too long", intro + longItem, MarkdownDocument::Cut::size, QString()},
        {"within every budget", intro + table(30), MarkdownDocument::Cut::none, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownDocument doc({}, smallBudget());
        doc.setText(c.text);
        EXPECT_EQ(doc.cut(), c.cut);
        const auto note = std::find_if(doc.blocks().cbegin(), doc.blocks().cend(),
                                       [](const MarkdownBlock& b) { return b.kind == MarkdownBlockKind::Note; });
        if (c.cut == MarkdownDocument::Cut::none) {
            EXPECT_EQ(note, doc.blocks().cend());
            continue;
        }
        ASSERT_NE(note, doc.blocks().cend());
        EXPECT_EQ(plainOfRichText(note->richText), MarkdownDocument::noteText(c.cut));
        const QString rest = plainRest(doc);
        EXPECT_TRUE(c.text.endsWith(rest)) << "the plain parts are the end of the text";
        if (!c.plainFrom.isEmpty())
            EXPECT_TRUE(rest.startsWith(c.plainFrom.left(40))) << rest.left(80).toStdString();
        // What is formatted before the note stays within the budget.
        EXPECT_LE((c.text.size() - rest.size()) * 1, smallBudget().maxBytes);
    }
}

TEST(MarkdownBudgets, PlainPartsEndAtLineBreaksOrAtTheirLimit)
{
    MarkdownBudget budget;
    budget.maxLineBytes = 100;
    // Lines: parts end at the first line break after 4,000 characters.
    QString lines;
    for (int i = 0; lines.size() < 30000; ++i)
        lines += QStringLiteral("line %1 of the data that came back\n").arg(i);
    MarkdownDocument doc({}, budget);
    doc.setText(QString(200, QLatin1Char('x')) + QLatin1Char('\n') + lines);
    ASSERT_EQ(doc.cut(), MarkdownDocument::Cut::longLine);
    EXPECT_EQ(plainRest(doc), QString(200, QLatin1Char('x')) + QLatin1Char('\n') + lines);
    for (const MarkdownBlock& b : doc.blocks())
        EXPECT_LE(b.code.size(), MarkdownParts::plainMaxCharacters);

    // One endless line: parts of 8,000 characters, never splitting a pair.
    QString line;
    while (line.size() < 20000)
        line += QStringLiteral("ab😀");
    doc.setText(line);
    QString joined;
    for (const MarkdownBlock& b : doc.blocks()) {
        if (b.kind == MarkdownBlockKind::PlainText) {
            EXPECT_FALSE(b.code.back().isHighSurrogate());
            joined += b.code;
        }
    }
    EXPECT_EQ(joined, line);
}

class GrowingPastBudgets : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Texts that stream past a budget, or grow a table, a code block or a list
// of many items (each item a unit of its own, numbered on).
QStringList growingCorpus()
{
    QString deep = QStringLiteral("Deep:\n\n");
    for (int i = 0; i < 20; ++i)
        deep += QString(i * 2, QLatin1Char(' ')) + QStringLiteral("- level %1\n").arg(i);
    deep += QStringLiteral("\nafter the list\n");
    QString numbered;
    for (int i = 0; i < 80; ++i)
        numbered += QStringLiteral("1. item %1 with *some* text\n").arg(i);
    // Past the size budget in paragraphs of a few sentences: each step of
    // the test parses the whole prefix afresh, so it costs by the paragraph.
    QString many;
    for (int i = 0; many.size() < 7000; ++i)
        many += QStringLiteral("Paragraph %1 has **a few** words. ").arg(i).repeated(4) + QStringLiteral("\n\n");
    return {
        // Past the unit budget, in four parts.
        QStringLiteral("Intro\n\n") + table(70) + QStringLiteral("\nAfter the table, *text*.\n\n| a |\n|---|\n| b |\n"),
        QStringLiteral("Before\n| x | y |\n|---|---|\n| 1 | 2 |\n#\n| 3 | 4 |\n\n# Head\n"),
        QStringLiteral("```js\n") + code(230) + QStringLiteral("```\n\nAfter the code.\n"),
        numbered + QStringLiteral("\ntext\n"),
        deep,
        many,
        QStringLiteral("short\n\n") + QStringLiteral("data: ") + QString(900, QLatin1Char('y')) + QStringLiteral("\nrest\n"),
        QStringLiteral("- ") + words(400) + QStringLiteral("\n- next\n"),
    };
}

TEST_P(GrowingPastBudgets, EndsWhereAFreshDocumentOfTheSameTextDoes)
{
    const auto [index, chunk] = GetParam();
    const QString full = growingCorpus().at(index);
    MarkdownDocument doc({}, smallBudget());
    for (qsizetype end = chunk;; end += chunk) {
        const QString prefix = full.left(qMin(end, full.size()));
        doc.setText(prefix);
        MarkdownDocument fresh({}, smallBudget());
        fresh.setText(prefix);
        ASSERT_EQ(describe(doc.blocks()), describe(fresh.blocks())) << "after " << prefix.size() << " of " << full.size();
        ASSERT_EQ(doc.blocks(), fresh.blocks()) << "after " << prefix.size();
        ASSERT_EQ(doc.cut(), fresh.cut());
        if (end >= full.size())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Markdown, GrowingPastBudgets,
                         ::testing::Combine(::testing::Range(0, int(growingCorpus().size())),
                                            ::testing::Values(3, 41, 500)));

TEST(MarkdownGrowth, AGrowingTableOrCodeBlockIsNeverParsedAgainAsAWhole)
{
    // Row by row, a table of 2,000 rows: each update reads only the last part.
    const QString text = QStringLiteral("Data:\n\n") + table(2000);
    MarkdownDocument doc;
    qsizetype from = 0;
    int updates = 0;
    int reusedEverything = 0;
    while (from < text.size()) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), from);
        from = nl < 0 ? text.size() : nl + 1;
        doc.setText(text.left(from - 3));   // inside a row
        doc.setText(text.left(from));
        ++updates;
        if (doc.blocks().size() > 3 && doc.lastReusedRows() >= int(doc.blocks().size()) - 2)
            ++reusedEverything;
    }
    MarkdownDocument fresh;
    fresh.setText(text);
    EXPECT_EQ(doc.blocks(), fresh.blocks());
    EXPECT_EQ(doc.blocks().size(), 1 + 2000 / MarkdownParts::tableRows);
    EXPECT_GT(reusedEverything, updates - 120) << "all but the first rows grew the last part alone";

    // A code block: the same, a line at a time.
    const QString block = QStringLiteral("```\n") + code(1500);
    doc.setText(QString());
    for (qsizetype end = 0; end < block.size(); end += 37)
        doc.setText(block.left(end));
    doc.setText(block);
    EXPECT_GE(doc.lastReusedRows(), 14);
    fresh.setText(block);
    EXPECT_EQ(doc.blocks(), fresh.blocks());
}

TEST(MarkdownModelReading, ALongStoredTextIsReadInSlicesAndAShownOneIsTakenOver)
{
    // Formatted throughout (under the size budget), and far more than a
    // turn's few milliseconds of parsing.
    QString answer;
    for (int i = 0; answer.size() < 900 * 1024; ++i)
        answer += QStringLiteral("## Part %1\n\nSome text with `code` and **bold**.\n\n").arg(i) + table(5, i * 5) + QLatin1Char('\n');

    // Read in: some slices now, the rest over the next turns of the event loop.
    auto first = std::make_unique<MarkdownBlockModel>();
    first->setMarkdown(answer);
    EXPECT_FALSE(first->caughtUp());
    EXPECT_EQ(first->markdown(), answer);
    const int partial = first->count();
    QTRY_VERIFY_WITH_TIMEOUT(first->caughtUp(), 5000);
    EXPECT_GT(first->count(), partial);
    MarkdownDocument fresh;
    fresh.setStyle(first->document().style());
    fresh.setText(answer);
    EXPECT_EQ(first->document().blocks(), fresh.blocks());

    // Another model shown the same text takes the rows over at once (the
    // same rows, with the same revisions: nothing was parsed again).
    MarkdownBlockModel second;
    second.setMarkdown(answer);
    EXPECT_TRUE(second.caughtUp());
    EXPECT_EQ(second.document().revisions(), first->document().revisions());

    // Still a moment after the first one is gone.
    const QList<quint64> revisions = first->document().revisions();
    first.reset();
    MarkdownBlockModel third;
    third.setMarkdown(answer);
    EXPECT_TRUE(third.caughtUp());
    EXPECT_EQ(third.document().revisions(), revisions);
}

TEST(MarkdownModelReading, ALongTextInAnotherBufferIsComparedAsideThenGrownOrMadeAnew)
{
    // A live answer grown elsewhere reaches the view in a new buffer: the
    // rows keep the shown text until a worker has compared the two, then
    // grow (earlier rows untouched) or, where the text changed anywhere, are
    // made anew. Each case sets its texts one after another without waiting,
    // so a later text comes while the earlier one is being compared.
    // Long enough to be compared aside, in units of a few kilobytes: the
    // comparison and the rows' fate depend on the length, and the test's time
    // on the number of units.
    const QString paragraph = QStringLiteral("Some text with `code` and **bold**. ").repeated(60);
    QString shown;
    for (int i = 0; shown.size() < MarkdownBlockModel::checkAsideCharacters + 4096; ++i)
        shown += QStringLiteral("## Part %1\n\n").arg(i) + paragraph + QStringLiteral("\n\n");
    const QString tail = QStringLiteral("## Later\n\nMore *text*.\n");
    auto copy = [](QStringView text) { return QString(text.data(), text.size()); }; // a buffer of its own
    auto changedAt = [&](qsizetype at) {
        QString text = copy(shown);
        text[at] = QLatin1Char('#');
        return text + tail;
    };
    struct Case {
        const char* name;
        QStringList texts;
        bool grows; // the last text extends the shown one
    };
    const QList<Case> cases = {
        {"extended", {copy(shown) + tail}, true},
        {"extended twice", {copy(shown) + tail, copy(shown) + tail + tail}, true},
        {"changed in the middle", {changedAt(shown.size() / 2)}, false},
        {"changed in its last character", {changedAt(shown.size() - 1)}, false},
        {"changed in its first character", {changedAt(0)}, false},
        {"extended, then changed in the middle", {copy(shown) + tail, changedAt(shown.size() / 2)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownBlockModel model;
        model.setMarkdown(shown);
        QTRY_VERIFY_WITH_TIMEOUT(model.caughtUp(), 30000);
        const QList<quint64> before = model.document().revisions();

        for (const QString& text : c.texts)
            model.setMarkdown(text);
        EXPECT_FALSE(model.caughtUp());
        EXPECT_EQ(model.document().length(), shown.size()) << "nothing read on this thread yet";
        QTRY_VERIFY_WITH_TIMEOUT(model.caughtUp(), 30000);

        MarkdownDocument fresh;
        fresh.setStyle(model.document().style());
        fresh.setText(c.texts.last());
        EXPECT_EQ(model.document().text(), c.texts.last());
        EXPECT_EQ(describe(model.document().blocks()), describe(fresh.blocks()));
        ASSERT_EQ(model.count(), fresh.blocks().size());
        if (c.grows) {
            // Only the last unit is parsed again when the text grows.
            const QList<quint64> after = model.document().revisions();
            EXPECT_EQ(after.first(before.size() - 2), before.first(before.size() - 2));
        }
    }
}
