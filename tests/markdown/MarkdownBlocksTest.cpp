// The block model: what cmark-gfm's tree becomes, row by row.
#include "MarkdownTestSupport.h"

#include "Features/Markdown/MarkdownParser.h"

#include <gtest/gtest.h>

namespace {

struct BlockCase {
    const char* name;
    const char* markdown;
    QStringList expected;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockModelCases : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockModelCases, ParsesToRows)
{
    const BlockCase& c = GetParam();
    const MarkdownParseResult result = MarkdownParser::parse(QString::fromUtf8(c.markdown));
    EXPECT_EQ(describe(result.blocks), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, BlockModelCases,
    ::testing::Values(
        BlockCase{"empty", "", {}},
        BlockCase{"blank_lines_only", "\n\n   \n", {}},
        BlockCase{"paragraphs_and_soft_break", "one\ntwo\n\nthree", {"P one two", "P three"}},
        BlockCase{"hard_break", "one  \ntwo", {"P one⏎two"}},
        BlockCase{"atx_and_setext_headings", "# One\n### Three\nTwo\n---", {"H1 One", "H3 Three", "H2 Two"}},
        BlockCase{"emphasis_kept_as_text", "*a* **b** ~~c~~ `d`", {"P a b c d"}},
        BlockCase{"thematic_break", "a\n\n***\n\nb", {"P a", "HR", "P b"}},
        BlockCase{"fenced_code_with_language", "```python extra words\nprint(1)\n\tx\n```", {"CODE(python) print(1)⏎\tx"}},
        BlockCase{"fence_without_language", "```\nx\n```", {"CODE() x"}},
        BlockCase{"code_keeps_a_real_trailing_blank_line", "```\nx\n\n```", {"CODE() x⏎"}},
        BlockCase{"unclosed_fence_runs_to_the_end", "```js\nlet a = 1;\nlet b", {"CODE(js) let a = 1;⏎let b"}},
        BlockCase{"indented_code", "    int x;\n    int y;", {"CODE() int x;⏎int y;"}},
        BlockCase{"bullet_list_nested", "- a\n  - b\n    - c\n- d",
                  {"• P a", "_ ◦ P b", "_ _ ▪ P c", "• P d"}},
        BlockCase{"ordered_list_counts_from_its_start", "3. a\n1. b\n7. c", {"3. P a", "4. P b", "5. P c"}},
        BlockCase{"ordered_list_paren_delimiter", "1) a\n2) b", {"1) P a", "2) P b"}},
        BlockCase{"ordered_inside_bullet", "- a\n  1. b\n  2. c", {"• P a", "_ 1. P b", "_ 2. P c"}},
        BlockCase{"bullets_below_ordered_start_at_first_glyph", "1. a\n   - b", {"1. P a", "_ • P b"}},
        BlockCase{"task_list", "- [ ] todo\n- [x] done\n- plain", {"[ ] P todo", "[x] P done", "• P plain"}},
        BlockCase{"item_with_two_paragraphs_and_code", "- a\n\n  b\n\n  ```\n  c\n  ```",
                  {"• P a", "_ P b", "_ CODE() c"}},
        BlockCase{"empty_item_keeps_its_marker", "- a\n-\n- c", {"• P a", "• P ", "• P c"}},
        BlockCase{"item_opening_a_nested_list", "- - a", {"• ◦ P a"}},
        BlockCase{"block_quote_with_list", "> quote\n> - item", {"> P quote", "> • P item"}},
        BlockCase{"nested_quotes", "> a\n>> b", {"> P a", "> > P b"}},
        BlockCase{"lazy_continuation", "> a\nb", {"> P a b"}},
        BlockCase{"table_with_alignments", "| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |",
                  {"TABLE l,c,r | a,b,c | 1,2,3"}},
        BlockCase{"table_rows_padded_and_cut", "| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |",
                  {"TABLE -,- | a,b | 1, | 1,2"}},
        BlockCase{"table_after_paragraph", "Intro\n| a |\n|---|\n| 1 |", {"P Intro", "TABLE - | a | 1"}},
        BlockCase{"table_cells_keep_inline_markup", "| `x` | **y** |\n|---|---|", {"TABLE -,- | x,y"}},
        BlockCase{"raw_html_block_shown_as_text", "<div>\n<script>alert(1)</script>\n</div>",
                  {"P <div>⏎<script>alert(1)</script>⏎</div>"}},
        BlockCase{"raw_inline_html_shown_as_text", "a <b>bold</b> <img src=x>", {"P a <b>bold</b> <img src=x>"}},
        BlockCase{"entities_decoded_once", "&lt;b&gt; &amp;amp; &copy;", {"P <b> &amp; ©"}},
        BlockCase{"image_becomes_alt_text", "![a *cat*](https://example.com/cat.png)", {"P a cat"}},
        BlockCase{"image_without_alt_shows_its_address", "![](https://example.com/cat.png)", {"P https://example.com/cat.png"}},
        BlockCase{"image_with_refused_address_and_no_alt", "![](file:///etc/passwd)", {"P "}},
        BlockCase{"autolinked_address", "see www.example.com now", {"P see www.example.com now"}},
        BlockCase{"reference_link", "[a][r]\n\n[r]: https://example.com", {"P a"}},
        BlockCase{"crlf_line_ends", "# T\r\n\r\n- a\r\n- b\r\n", {"H1 T", "• P a", "• P b"}}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// The rich text a row carries: what may and may not appear in it.
struct RichTextCase {
    const char* name;
    const char* markdown;
    QStringList mustContain;
    QStringList mustNotContain;
};

void PrintTo(const RichTextCase& c, std::ostream* os) { *os << c.name; }

class RichTextCases : public ::testing::TestWithParam<RichTextCase> {};

TEST_P(RichTextCases, RendersSafely)
{
    const RichTextCase& c = GetParam();
    const MarkdownParseResult result = MarkdownParser::parse(QString::fromUtf8(c.markdown));
    QString all;
    for (const MarkdownBlock& b : result.blocks) {
        all += b.richText;
        all += b.table.header.join(QString());
        for (const QStringList& row : b.table.rows)
            all += row.join(QString());
    }
    for (const QString& s : c.mustContain)
        EXPECT_TRUE(all.contains(s)) << "missing " << s.toStdString() << " in " << all.toStdString();
    for (const QString& s : c.mustNotContain)
        EXPECT_FALSE(all.contains(s, Qt::CaseInsensitive)) << "found " << s.toStdString() << " in " << all.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, RichTextCases,
    ::testing::Values(
        RichTextCase{"http_link_is_an_anchor", "[site](https://example.com/a?b=1&c=2)",
                     {"<a href=\"https://example.com/a?b=1&amp;c=2\">site</a>"}, {}},
        RichTextCase{"mailto_link_is_an_anchor", "[mail](mailto:someone@example.com)",
                     {"<a href=\"mailto:someone@example.com\">mail</a>"}, {}},
        RichTextCase{"autolinked_email_is_mailto", "write to someone@example.com",
                     {"<a href=\"mailto:someone@example.com\">"}, {}},
        RichTextCase{"javascript_link_is_plain_text", "[x](javascript:alert(1))", {"x"}, {"<a", "javascript"}},
        RichTextCase{"file_link_is_plain_text", "[x](file:///etc/passwd)", {"x"}, {"<a", "file:"}},
        RichTextCase{"relative_link_is_plain_text", "[x](/local/path)", {"x"}, {"<a"}},
        RichTextCase{"custom_scheme_is_plain_text", "[x](kelm://oauth/callback?code=1)", {"x"}, {"<a"}},
        RichTextCase{"image_is_never_an_img", "![cat](https://example.com/cat.png)",
                     {"<a href=\"https://example.com/cat.png\">cat</a>"}, {"<img"}},
        RichTextCase{"data_image_is_alt_text_only", "![pic](data:image/png;base64,AAAA)", {"pic"}, {"<img", "<a", "data:"}},
        RichTextCase{"image_inside_link_has_no_nested_anchor", "[![cat](https://example.com/c.png)](https://example.com/)",
                     {"<a href=\"https://example.com/\">cat</a>"}, {"<img", "c.png"}},
        RichTextCase{"raw_img_tag_is_escaped", "x <img src=\"https://evil.example/t.gif\"> y",
                     {"&lt;img src=&quot;https://evil.example/t.gif&quot;&gt;"}, {"<img"}},
        RichTextCase{"raw_html_block_is_escaped", "<iframe src=\"https://evil.example\"></iframe>",
                     {"&lt;iframe"}, {"<iframe"}},
        RichTextCase{"link_target_with_quote_cannot_break_attribute", "[x](https://example.com/\"onmouseover=\"a)",
                     {"x"}, {"\"onmouseover"}},
        RichTextCase{"link_text_markup_is_escaped", "[<b>x</b>](https://example.com)",
                     {"<a href=\"https://example.com\">&lt;b&gt;x&lt;/b&gt;</a>"}, {"<b>"}},
        RichTextCase{"inline_code_is_monospace_on_tint", "a `b  c` d",
                     {"font-family:monospace", "background-color:rgba(0,0,0,0.08)", "b &nbsp;c"}, {}},
        RichTextCase{"table_cell_link_follows_policy", "| [x](javascript:void) | [y](http://example.com) |\n|---|---|",
                     {"<a href=\"http://example.com\">y</a>"}, {"javascript"}}),
    [](const ::testing::TestParamInfo<RichTextCase>& info) { return std::string(info.param.name); });

TEST(MarkdownInlineCode, SizeFollowsSurroundingFont)
{
    MarkdownStyle style;
    style.fontPixelSize = 20;
    const auto para = MarkdownParser::parse(QStringLiteral("`x`"), style).blocks;
    ASSERT_EQ(para.size(), 1);
    EXPECT_TRUE(para[0].richText.contains(QStringLiteral("font-size:17px"))) << para[0].richText.toStdString();

    // In a level-1 heading the surrounding font is 1.6 times the body.
    const auto heading = MarkdownParser::parse(QStringLiteral("# `x`"), style).blocks;
    ASSERT_EQ(heading.size(), 1);
    EXPECT_TRUE(heading[0].richText.contains(QStringLiteral("font-size:27px"))) << heading[0].richText.toStdString();
}

TEST(MarkdownLastTopLevelBlock, AreReportedWithTheirLines)
{
    using Start = MarkdownParseResult::TopLevelStart;
    const MarkdownParseResult r = MarkdownParser::parse(QStringLiteral("# A\n\n- x\n- y\n\nlast\nline"));
    // A later item of a top-level list is a unit of its own.
    EXPECT_EQ(r.lastTopLevel, (QList<Start>{{2, 4}, {3, 6}}));
    const MarkdownParseResult numbered = MarkdownParser::parse(QStringLiteral("3. x\n7. y\n1. z"));
    ASSERT_EQ(numbered.lastTopLevel.size(), 2);
    EXPECT_EQ(numbered.lastTopLevel.last().line, 3);
    EXPECT_EQ(numbered.lastTopLevel.last().continuation.number, 5) << "the third item of a list from 3";
    // A table that took over the end of a paragraph: the paragraph's rest and
    // the table start together on the paragraph's first line.
    const MarkdownParseResult table = MarkdownParser::parse(QStringLiteral("# A\n\nIntro\n| a |\n|---|"));
    EXPECT_EQ(describe(table.blocks), (QStringList{"H1 A", "P Intro", "TABLE - | a"}));
    EXPECT_EQ(table.lastTopLevel, (QList<Start>{{0, 1}, {1, 3}}));
    EXPECT_TRUE(MarkdownParser::parse(QString()).lastTopLevel.isEmpty());
}

TEST(MarkdownPathologicalInput, DeepNestingNeitherCrashesNorBuildsHugeRows)
{
    const QString quotes = QString(5000, QLatin1Char('>')) + QStringLiteral(" deep");
    QString lists;
    for (int i = 0; i < 300; ++i)
        lists += QString(i * 2, QLatin1Char(' ')) + QStringLiteral("- item\n");
    const QString emphasis = QString(20000, QLatin1Char('*')) + QStringLiteral("x") + QString(20000, QLatin1Char('*'));
    for (const QString& text : {quotes, lists, emphasis}) {
        const MarkdownParseResult r = MarkdownParser::parse(text);
        ASSERT_FALSE(r.blocks.isEmpty());
        for (const MarkdownBlock& b : r.blocks)
            EXPECT_LE(b.containers.size(), 12);
    }
}

}
