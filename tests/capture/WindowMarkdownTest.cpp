// Window trees to Markdown: one line per element, the walk's bounds and the
// region around the pointer.
#include "Features/TextCapture/WindowMarkdown.h"

#include <gtest/gtest.h>

namespace {

// A bare element: what a test does not set keeps AxNode's defaults, so it has no frame, text or
// children until the test gives them.
AxNode node(int role, QString name = {})
{
    AxNode n;
    n.role = role;
    n.name = std::move(name);
    return n;
}

// Text and name are separate fields, so a case can fill both and show which of them the line is
// taken from.
AxNode withText(int role, QString text, QString name = {})
{
    AxNode n = node(role, std::move(name));
    n.text = std::move(text);
    return n;
}

// An empty `line` means that the element adds no line at all, which is not the same as adding a
// blank one.
struct LineCase {
    const char* name;
    AxNode node;
    std::optional<QString> line;
};

TEST(WindowMarkdownTest, EachRoleAddsItsLine)
{
    // The nodes that need more than a role, a name and a text are built here first; the table
    // below makes the simple ones in place.
    AxNode linkWithUrl = node(ATSPI_ROLE_LINK, QStringLiteral("Docs"));
    linkWithUrl.linkUrl = QStringLiteral("https://example.org/docs");
    AxNode linkEmptyUrl = node(ATSPI_ROLE_LINK, QStringLiteral("Docs"));
    // An address that is set but empty must read like a missing one: [Docs], without an empty pair
    // of brackets after it.
    linkEmptyUrl.linkUrl = QString();
    AxNode describedImage = node(ATSPI_ROLE_IMAGE);
    describedImage.description = QStringLiteral("Chart");
    AxNode describedAndNamedImage = node(ATSPI_ROLE_IMAGE, QStringLiteral("chart.png"));
    describedAndNamedImage.description = QStringLiteral("Chart");
    AxNode textArea = withText(ATSPI_ROLE_TEXT, QStringLiteral("all of it\nmore"));
    textArea.multiLine = true;
    textArea.visibleText = QStringLiteral("only the visible part");
    // It has text but no visibleText. The line must be left out then, not filled from the whole
    // text, which may be scrolled out of sight.
    AxNode hiddenTextArea = withText(ATSPI_ROLE_TEXT, QStringLiteral("text exists"));
    hiddenTextArea.multiLine = true;
    AxNode slider = node(ATSPI_ROLE_SLIDER, QStringLiteral("Volume"));
    slider.value = QStringLiteral("40");
    // Both its text and its name are filled, so a line made from either one would fail the case:
    // neither the secret nor the label may reach the Markdown.
    AxNode password = withText(ATSPI_ROLE_PASSWORD_TEXT, QStringLiteral("hunter2"), QStringLiteral("Password"));
    AxNode described = node(ATSPI_ROLE_PUSH_BUTTON);
    described.description = QStringLiteral("Closes the window");

    // Roles fall into three groups here: those that put marks around their text (heading, link,
    // image, list item), those that give it plain, and containers such as list, panel and cell,
    // which add nothing even when named. The last case has U+FFFC, the character that stands in a
    // text for an embedded object; it is dropped, so the words around it join as "Hello world".
    const LineCase cases[] = {
        {"heading", node(ATSPI_ROLE_HEADING, QStringLiteral("Intro")), QStringLiteral("## Intro")},
        {"link with address", linkWithUrl, QStringLiteral("[Docs](https://example.org/docs)")},
        {"link without address", node(ATSPI_ROLE_LINK, QStringLiteral("Docs")), QStringLiteral("[Docs]")},
        {"link with empty address", linkEmptyUrl, QStringLiteral("[Docs]")},
        {"label", node(ATSPI_ROLE_LABEL, QStringLiteral("Hello")), QStringLiteral("Hello")},
        {"entry value, not its name", withText(ATSPI_ROLE_ENTRY, QStringLiteral("typed"), QStringLiteral("Field")),
         QStringLiteral("typed")},
        {"empty entry adds nothing", withText(ATSPI_ROLE_ENTRY, QString(), QStringLiteral("Field")), std::nullopt},
        {"unlabelled image", node(ATSPI_ROLE_IMAGE), QStringLiteral("![]")},
        {"image with a name", node(ATSPI_ROLE_IMAGE, QStringLiteral("Logo")), QStringLiteral("![Logo]")},
        {"image with a description", describedImage, QStringLiteral("![Chart]")},
        {"an image's description comes before its name", describedAndNamedImage, QStringLiteral("![Chart]")},
        {"cell adds nothing", node(ATSPI_ROLE_TABLE_CELL, QStringLiteral("x")), std::nullopt},
        {"list adds nothing", node(ATSPI_ROLE_LIST, QStringLiteral("Items")), std::nullopt},
        {"list item", node(ATSPI_ROLE_LIST_ITEM, QStringLiteral("Alpha")), QStringLiteral("- Alpha")},
        {"panel adds nothing", node(ATSPI_ROLE_PANEL, QStringLiteral("Group")), std::nullopt},
        {"blank label adds nothing", node(ATSPI_ROLE_LABEL, QStringLiteral("   ")), std::nullopt},
        {"text area gives its visible part only", textArea, QStringLiteral("only the visible part")},
        {"text area without a visible part adds nothing", hiddenTextArea, std::nullopt},
        {"range value", slider, QStringLiteral("40")},
        {"description when nothing else", described, QStringLiteral("Closes the window")},
        {"password field adds nothing", password, std::nullopt},
        {"browser paragraph without a name",
         withText(ATSPI_ROLE_PARAGRAPH, QStringLiteral("Hello ") + QChar(0xFFFC) + QStringLiteral("world")),
         QStringLiteral("Hello world")},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(WindowMarkdown::lineFor(c.node, false), c.line) << c.name;
}

TEST(WindowMarkdownTest, TableRowsWithATextOfTheirOwnJoinTheirCells)
{
    // The row's name only lets the line through; the line itself is built from the cells. The
    // middle cell is empty and still keeps its place between the bars, so later values stay in
    // their own columns.
    AxNode row = node(ATSPI_ROLE_TABLE_ROW, QStringLiteral("North, 1200"));
    row.children = {node(ATSPI_ROLE_TABLE_CELL, QStringLiteral("North")),
                    withText(ATSPI_ROLE_TABLE_CELL, QString(), QString()),
                    node(ATSPI_ROLE_TABLE_CELL, QStringLiteral("1200"))};
    EXPECT_EQ(WindowMarkdown::lineFor(row, false), QStringLiteral("| North |  | 1200 |"));

    // A row's own text decides, as for any element: blank, and there is no
    // line, even when its cells hold text.
    for (const QString& blank : {QString(), QStringLiteral(" \n ")}) {
        // The cells are the same as in the row above, so the blank name alone makes the
        // difference.
        AxNode silent = node(ATSPI_ROLE_TABLE_ROW, blank);
        silent.children = row.children;
        EXPECT_EQ(WindowMarkdown::lineFor(silent, false), std::nullopt) << blank.toStdString();
    }

    // A row rebuilt from a flat table's cells (as Qt exposes tables) is the
    // only way their text is read: it needs no text of its own.
    AxNode rebuilt = node(ATSPI_ROLE_TABLE_ROW);
    // This flag is what lifts the need for a text of its own; without it this nameless row would
    // give no line, like the silent ones above.
    rebuilt.synthesized = true;
    rebuilt.children = row.children;
    EXPECT_EQ(WindowMarkdown::lineFor(rebuilt, false), QStringLiteral("| North |  | 1200 |"));

    // The opposite case: the row has a name but its cells hold nothing. A line needs some text in
    // the cells as well, or the output would fill with empty bars.
    AxNode emptyCells = node(ATSPI_ROLE_TABLE_ROW, QStringLiteral("Row 3"));
    emptyCells.children = {node(ATSPI_ROLE_TABLE_CELL), node(ATSPI_ROLE_TABLE_CELL)};
    EXPECT_EQ(WindowMarkdown::lineFor(emptyCells, false), std::nullopt);
}

TEST(WindowMarkdownTest, HeadingNamesApplicationAndWindow)
{
    // Without a region the walk is bounded by depth and element count alone.
    const AxWalkLimits limits = WindowMarkdown::limitsFor(std::nullopt);
    struct Case {
        const char* name;
        std::optional<QString> title;
        QString expected;
    } cases[] = {
        {"titled", QStringLiteral("Notes"), QStringLiteral("# Editor \u2014 Notes\n")},
        {"no title", std::nullopt, QStringLiteral("# Editor \u2014 Untitled\n")},
        {"empty title stays empty", QString(), QStringLiteral("# Editor \u2014 \n")},
    };
    for (const Case& c : cases) {
        // The window has no name or children, so the heading is the whole output, ending in one
        // newline with no blank line after it. A missing title becomes "Untitled", while an empty
        // one is kept and leaves the dash with a space behind it.
        AxNode window = node(ATSPI_ROLE_FRAME);
        EXPECT_EQ(WindowMarkdown::render(window, QStringLiteral("Editor"), c.title, limits).markdown, c.expected)
            << c.name;
    }
}

TEST(WindowMarkdownTest, WalkIsDepthFirstAndWindowTitleIsItsFirstLine)
{
    // The window's own name gives a line although the heading already shows the same title.
    // Subtrees are filled before they go into window.children, because the braces there copy the
    // nodes.
    AxNode window = node(ATSPI_ROLE_FILLER, QStringLiteral("Report"));
    AxNode list = node(ATSPI_ROLE_LIST);
    list.children = {node(ATSPI_ROLE_LIST_ITEM, QStringLiteral("A")), node(ATSPI_ROLE_LIST_ITEM, QStringLiteral("B"))};
    AxNode toolbar = node(ATSPI_ROLE_TOOL_BAR, QStringLiteral("Tools"));
    toolbar.children = {node(ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("Hidden by chrome"))};
    AxNode scroll = node(ATSPI_ROLE_SCROLL_BAR, QStringLiteral("Scroll"));
    window.children = {node(ATSPI_ROLE_HEADING, QStringLiteral("Summary")), toolbar, list, scroll,
                       node(ATSPI_ROLE_LABEL, QStringLiteral("End"))};

    const auto rendered =
        WindowMarkdown::render(window, QStringLiteral("App"), QStringLiteral("Report"), WindowMarkdown::limitsFor({}));
    // The tool bar and the scroll bar add no line, and the button inside the tool bar is not
    // reached. The eight visited are the window, the heading, the tool bar, the list, its two
    // items, the scroll bar and the label.
    EXPECT_EQ(rendered.markdown, QStringLiteral("# App \u2014 Report\n\nReport\n## Summary\n- A\n- B\nEnd"));
    // Chrome elements count as visited, their children are not.
    EXPECT_EQ(rendered.elementCount, 8);
}

TEST(WindowMarkdownTest, RegionAroundPointerPrunesWholeSubtrees)
{
    // The region reaches 500 pixels from the pointer each way: 600 - 500 = 100 for the left and
    // top edges, and a side of 1000.
    const QRect region = WindowMarkdown::regionAround(QPoint(600, 600));
    EXPECT_EQ(region, QRect(100, 100, 1000, 1000));

    AxNode window = node(ATSPI_ROLE_FRAME, QStringLiteral("W"));
    window.frame = QRect(0, 0, 2000, 2000);
    AxNode inside = node(ATSPI_ROLE_LABEL, QStringLiteral("inside"));
    inside.frame = QRect(500, 500, 50, 20);
    // The panel starts at 1500, past the region's end at 1100. Its child has no frame and would be
    // kept if the walk got to it, so its absence shows that the whole subtree was dropped.
    AxNode outside = node(ATSPI_ROLE_PANEL);
    outside.frame = QRect(1500, 1500, 300, 300);
    outside.children = {node(ATSPI_ROLE_LABEL, QStringLiteral("child of outside"))};
    AxNode frameless = node(ATSPI_ROLE_LABEL, QStringLiteral("no frame"));
    // GTK's notebook page holding the whole document: extents unknown
    // (-1,-1,-1,-1), or no area; what is inside it has frames of its own.
    AxNode unknownPage = node(ATSPI_ROLE_PAGE_TAB);
    unknownPage.frame = QRect(-1, -1, -1, -1);
    AxNode document = node(ATSPI_ROLE_LABEL, QStringLiteral("document in a page"));
    document.frame = QRect(300, 300, 400, 400);
    unknownPage.children = {document};
    // Its position alone would put it outside the region. A frame with no area is not held against
    // the region, so the walk still goes into it.
    AxNode emptyFrame = node(ATSPI_ROLE_PANEL);
    emptyFrame.frame = QRect(1500, 1500, 0, 0);
    emptyFrame.children = {node(ATSPI_ROLE_LABEL, QStringLiteral("in a frame of no area"))};
    window.children = {inside, outside, frameless, unknownPage, emptyFrame};

    const auto rendered =
        WindowMarkdown::render(window, QStringLiteral("App"), QStringLiteral("W"), WindowMarkdown::limitsFor(region));
    EXPECT_EQ(rendered.markdown, QStringLiteral("# App \u2014 W\n\nW\ninside\nno frame\ndocument in a page\n"
                                                "in a frame of no area"));

    // A window that misses the region gives the heading alone and counts one
    // element.
    AxNode far = window;
    far.frame = QRect(3000, 3000, 100, 100);
    const auto empty =
        WindowMarkdown::render(far, QStringLiteral("App"), QStringLiteral("W"), WindowMarkdown::limitsFor(region));
    EXPECT_EQ(empty.markdown, QStringLiteral("# App \u2014 W\n"));
    EXPECT_EQ(empty.elementCount, 1);
}

TEST(WindowMarkdownTest, WalkStopsAt2000ElementsAndDepth29)
{
    // The window and its 2999 labels make 3000 elements. The window takes one of the 2000 places,
    // which leaves 1999 labels, "item 0" to "item 1998".
    AxNode window = node(ATSPI_ROLE_FRAME);
    for (int i = 0; i < 2999; ++i)
        window.children.push_back(node(ATSPI_ROLE_LABEL, QStringLiteral("item %1").arg(i)));
    const auto wide = WindowMarkdown::render(window, QStringLiteral("A"), QString(), WindowMarkdown::limitsFor({}));
    EXPECT_EQ(wide.elementCount, 2000);
    EXPECT_TRUE(wide.markdown.endsWith(QStringLiteral("\nitem 1998")));

    // A chain 31 deep: depth 29 is read, depth 30 never.
    AxNode chain = node(ATSPI_ROLE_LABEL, QStringLiteral("depth 30"));
    for (int depth = 29; depth >= 1; --depth) {
        AxNode parent = node(ATSPI_ROLE_LABEL, QStringLiteral("depth %1").arg(depth));
        parent.children = {chain};
        chain = parent;
    }
    // The window is depth 0, so each label's number is its true depth.
    AxNode deep = node(ATSPI_ROLE_FRAME);
    deep.children = {chain};
    const auto rendered = WindowMarkdown::render(deep, QStringLiteral("A"), QString(), WindowMarkdown::limitsFor({}));
    EXPECT_TRUE(rendered.markdown.contains(QStringLiteral("depth 29")));
    EXPECT_FALSE(rendered.markdown.contains(QStringLiteral("depth 30")));
    // Depths 0 to 29 make 30 elements. The one past the limit is not even counted, unlike a root
    // outside the region.
    EXPECT_EQ(rendered.elementCount, 30);
}

} // namespace
