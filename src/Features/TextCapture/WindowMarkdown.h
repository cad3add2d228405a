#pragma once

// The rules that turn a window's accessibility tree into Markdown: a heading
// naming the application and the window, then one line per element worth
// reading, depth first, within the region around the mouse pointer.
#include "platform/atspi/AxNode.h"

#include <QPoint>
#include <QString>

#include <optional>
#include <vector>

namespace WindowMarkdown {

// Toolbars, menus, menu items and scroll bars: skipped with their subtrees.
const std::vector<int>& chromeRoles();

// The square of 1000 × 1000 around the pointer.
QRect regionAround(const QPoint& pointer);

// Walk limits: depth 29, 2000 elements, the region, the chrome roles.
AxWalkLimits limitsFor(const std::optional<QRect>& region);

// "# <app> — <title>", with "Untitled" when the window has no title.
QString heading(const QString& appName, const std::optional<QString>& title);

// An element's text: its value (the content of an editable text, the
// current value of a range), else its name (else its text, for browser text
// without a name), else its description; empty when none.
QString elementText(const AxNode& node);

// The text of one table cell: value, else name; empty when none.
QString cellText(const AxNode& cell);

// "| a | b |" for a row whose cells hold any text.
std::optional<QString> tableRowLine(const AxNode& row);

// The one line an element adds, if any. The window itself (the root of the
// walk) reads as plain text whatever its role.
std::optional<QString> lineFor(const AxNode& node, bool isWindow);

struct Rendered {
    QString markdown;
    int elementCount = 0;
};

Rendered render(const AxNode& window, const QString& appName, const std::optional<QString>& title,
                const AxWalkLimits& limits);

} // namespace WindowMarkdown
