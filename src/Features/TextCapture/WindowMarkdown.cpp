/*
 * Renders an accessibility tree as Markdown. render() writes the heading, then traverse() walks
 * the nodes depth first and asks lineFor for at most one line each, collecting lines and a node
 * count in a Walk. The walk limits decide which subtrees are skipped and when the walk ends.
 * lineFor in turn draws on elementText and tableRowLine, which share the value-before-name order
 * of valueOf and titleOf.
 */
#include "Features/TextCapture/WindowMarkdown.h"

#include "Features/TextCapture/CaptureText.h"
#include "platform/atspi/AxRoles.h"

#include <QStringList>

#include <algorithm>

namespace WindowMarkdown {

namespace {

// Generic containers: they add no line of their own.
bool isGroupRole(int role)
{
    return role == ATSPI_ROLE_PANEL || role == ATSPI_ROLE_FILLER || role == ATSPI_ROLE_GROUPING;
}

// An editable element with empty text yields an empty string, not nullopt. That stops the callers
// from falling back to its name, so an empty field does not show its label as content.
std::optional<QString> valueOf(const AxNode& n)
{
    if (AxRoles::isEditable(n.role) && n.text)
        return CaptureText::withoutEmbeddedObjects(*n.text);
    if (n.value)
        return *n.value;
    return std::nullopt;
}

std::optional<QString> titleOf(const AxNode& n)
{
    if (!n.name.isEmpty())
        return n.name;
    if (n.text) {
        // Placeholders for embedded objects are removed first, so text made up of them alone does
        // not count as a title.
        const QString t = CaptureText::withoutEmbeddedObjects(*n.text);
        if (!t.isEmpty())
            return t;
    }
    return std::nullopt;
}

struct Walk {
    // Held by reference: the limits must outlive the walk, as they do inside render().
    const AxWalkLimits& limits;
    QStringList lines;
    int count = 0;
};

bool contains(const std::vector<int>& roles, int role)
{
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

void traverse(const AxNode& node, int depth, Walk& w)
{
    // The root is at depth 0, so a maxDepth of 29 admits 30 levels.
    if (depth > w.limits.maxDepth || w.count >= w.limits.maxElements)
        return;
    // Counted before the checks below, so pruned and out-of-region nodes use up the element limit
    // too.
    ++w.count;
    if (contains(w.limits.prunedRoles, node.role))
        return;
    // Drops the whole subtree; children are not tested against the region on their own.
    if (outsideRegion(w.limits, node.frame))
        return;
    // A node without a line does not end the descent: its children are still walked.
    if (auto line = lineFor(node, depth == 0))
        w.lines << *line;
    for (const AxNode& child : node.children)
        traverse(child, depth + 1, w);
}

} // namespace

const std::vector<int>& chromeRoles()
{
    static const std::vector<int> roles = {
        ATSPI_ROLE_TOOL_BAR,       ATSPI_ROLE_MENU_BAR,        ATSPI_ROLE_SCROLL_BAR,
        ATSPI_ROLE_MENU,           ATSPI_ROLE_MENU_ITEM,       ATSPI_ROLE_CHECK_MENU_ITEM,
        ATSPI_ROLE_RADIO_MENU_ITEM, ATSPI_ROLE_TEAROFF_MENU_ITEM,
    };
    return roles;
}

QRect regionAround(const QPoint& pointer)
{
    // For a pointer at (700, 600) the square starts at (200, 100) and its last column is 1199.
    return QRect(pointer.x() - 500, pointer.y() - 500, 1000, 1000);
}

AxWalkLimits limitsFor(const std::optional<QRect>& region)
{
    AxWalkLimits limits;
    limits.maxDepth = 29;
    limits.maxElements = 2000;
    limits.region = region;
    limits.prunedRoles = chromeRoles();
    return limits;
}

QString heading(const QString& appName, const std::optional<QString>& title)
{
    return QStringLiteral("# ") + appName + QStringLiteral(" \u2014 ") + title.value_or(QStringLiteral("Untitled"));
}

QString elementText(const AxNode& node)
{
    if (auto v = valueOf(node))
        return *v;
    if (auto t = titleOf(node))
        return *t;
    return node.description;
}

QString cellText(const AxNode& cell)
{
    if (auto v = valueOf(cell))
        return *v;
    return titleOf(cell).value_or(QString());
}

std::optional<QString> tableRowLine(const AxNode& row)
{
    QStringList cells;
    bool any = false;
    for (const AxNode& cell : row.children) {
        const QString t = cellText(cell);
        any = any || !t.isEmpty();
        // Empty cells are kept so that the columns stay in place: "a", "", "b" gives "| a |  | b
        // |".
        cells << t;
    }
    if (!any)
        return std::nullopt;
    return QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |");
}

std::optional<QString> lineFor(const AxNode& node, bool isWindow)
{
    // Tested ahead of the other cases, so a password field adds no line of its own even as the
    // root.
    if (node.role == ATSPI_ROLE_PASSWORD_TEXT)
        return std::nullopt;
    // A multi-line editor gives just its visible text. When that is blank or missing there is no
    // line, with no fallback to the full text or the name.
    if (node.multiLine && AxRoles::isEditable(node.role) && !isWindow) {
        if (node.visibleText && !CaptureText::isBlank(*node.visibleText))
            return CaptureText::withoutEmbeddedObjects(*node.visibleText);
        return std::nullopt;
    }
    if (isWindow)
        return CaptureText::isBlank(elementText(node)) ? std::nullopt : std::optional(elementText(node));

    // Images come before the blank-text check, so one without a label still leaves "![]" as a mark
    // of its place.
    switch (node.role) {
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: {
        const QString label = !node.description.isEmpty() ? node.description : node.name;
        return QStringLiteral("![") + label + QStringLiteral("]");
    }
    default:
        break;
    }

    // A row that the reader built from a flat table's cells stands in for
    // the cells' own text, which nothing else would give.
    if (node.role == ATSPI_ROLE_TABLE_ROW && node.synthesized)
        return tableRowLine(node);

    // An application's own row with blank text stops here, even if its cells hold text; the walk
    // goes on to those cells.
    const QString text = elementText(node);
    if (CaptureText::isBlank(text))
        return std::nullopt;
    switch (node.role) {
    case ATSPI_ROLE_HEADING:
        return QStringLiteral("## ") + text;
    case ATSPI_ROLE_TABLE_ROW:
        // A row of the application's own with a text of its own speaks for
        // its cells; the elements inside the cells add their lines too.
        return tableRowLine(node);
    case ATSPI_ROLE_LINK:
        if (node.linkUrl && !node.linkUrl->isEmpty())
            return QStringLiteral("[") + text + QStringLiteral("](") + *node.linkUrl + QStringLiteral(")");
        return QStringLiteral("[") + text + QStringLiteral("]");
    // Cells and list containers add nothing themselves: cell text is given by the row's line, list
    // text by the items.
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
        return std::nullopt;
    case ATSPI_ROLE_LIST_ITEM:
        return QStringLiteral("- ") + text;
    default:
        // Containers are dropped even when they have a name; other roles give their text
        // unadorned.
        if (isGroupRole(node.role))
            return std::nullopt;
        return text;
    }
}

Rendered render(const AxNode& window, const QString& appName, const std::optional<QString>& title,
                const AxWalkLimits& limits)
{
    Walk w{limits, {}, 0};
    // The empty string becomes the blank line after the heading. Neither is part of the count,
    // which covers visited nodes, not lines.
    w.lines << heading(appName, title) << QString();
    traverse(window, 0, w);
    return Rendered{w.lines.join(QLatin1Char('\n')), w.count};
}

} // namespace WindowMarkdown
