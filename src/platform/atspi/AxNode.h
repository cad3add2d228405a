#pragma once

// Plain snapshots of accessibility elements, read from the AT-SPI2 bus by
// AtspiAccessibility and consumed by the capture rules. Roles are AtspiRole
// values (atspi-constants.h), so rules and tests name them as ATSPI_ROLE_*.
#include <QHash>
#include <QRect>
#include <QString>

#include <optional>
#include <vector>

#include <atspi/atspi-constants.h>

struct AxNode {
    int role = ATSPI_ROLE_UNKNOWN;
    QString name;
    QString description;
    // The element's text (Text interface). Embedded objects of browsers are
    // kept as U+FFFC. Never read for password fields.
    std::optional<QString> text;
    // For multi-line text: only the characters inside the element's visible
    // area.
    std::optional<QString> visibleText;
    // The Value interface's current value, as text.
    std::optional<QString> value;
    // A hyperlink's target.
    std::optional<QString> linkUrl;
    // The page address of a document element ("DocURL" or "URI").
    std::optional<QString> documentUrl;
    QHash<QString, QString> attributes;
    // Screen coordinates (origin top left); absent without a Component.
    std::optional<QRect> frame;
    bool multiLine = false;
    bool focused = false;
    bool active = false;
    bool showing = false;
    // Set on rows that the reader builds from a table's cells (toolkits that
    // expose a table as a flat list of cells).
    bool synthesized = false;
    std::vector<AxNode> children;
};

// Outcome of a bus request. Numbers are stable: they appear in log lines.
enum class AxStatus {
    ok = 0,
    disabled = 1,        // the accessibility bus is off
    unavailable = 2,     // the bus cannot be reached
    noApplication = 3,   // no application of that process on the bus
    noWindow = 4,
    noFocus = 5,
    timedOut = 6,
    protectedField = 7,  // a password field: never read
};

const char* axStatusName(AxStatus status);

template <typename T>
struct AxResult {
    AxStatus status = AxStatus::unavailable;
    T value{};
    bool ok() const { return status == AxStatus::ok; }
};

// The focused text element of a process and its selection.
struct AxFocusedText {
    qint32 pid = 0;
    int role = ATSPI_ROLE_UNKNOWN;
    // Absent when the element has no selection, or is a password field.
    std::optional<QString> selectedText;
    // A selection that holds embedded objects (a browser page's elements,
    // one U+FFFC each): its selected part as a tree, the elements in place
    // of their characters, to be read as a page is. `selectedText` is then
    // absent.
    std::optional<AxNode> selectedContent;
    // The element is a text element and told its selection (none is none,
    // not "unknown"): a copy would find no more.
    bool selectionAnswered = false;
    // Which element it is (its application's bus name and object path),
    // to tell later whether it still has the focus.
    QString element;
    bool isPassword = false;
};

// Bounds of a depth-first window walk. Elements are counted as they are
// visited (pruned ones too); children of pruned roles, and subtrees whose
// frame misses the region, are not read.
struct AxWalkLimits {
    int maxDepth = 29;
    int maxElements = 2000;
    std::optional<QRect> region;
    std::vector<int> prunedRoles;
};

// Whether an element lies wholly outside the walk's region, and so is
// skipped with its subtree. An element whose extents are unknown, or given
// as no area at all (GTK answers -1,-1,-1,-1 for a notebook page that holds
// the whole document), is inside: where it is says nothing of its children.
inline bool outsideRegion(const AxWalkLimits& limits, const std::optional<QRect>& frame)
{
    return limits.region && frame && frame->width() > 0 && frame->height() > 0 && !frame->intersects(*limits.region);
}

struct AxWindowSnapshot {
    qint32 pid = 0;
    QString title;
    AxNode root;
    int visited = 0;
    // The time limit struck before the walk's end: `root` holds the
    // elements read until then, in walk order.
    bool cut = false;
};

// Bounds of a breadth-first search (page address lookup).
struct AxSearchLimits {
    int maxDepth = 10;
    int maxExamined = 500;
};

// Which of an application's windows a read is about, as X11 has it now: its
// title and its place on the screen. An empty hint means the application's
// active window, else its first showing one.
struct AxWindowHint {
    std::optional<QString> title;
    std::optional<QRect> frame;
    bool isEmpty() const { return !title && !frame; }
};

struct AxWindowInfo {
    QString title;
    std::optional<QRect> frame;
    bool active = false;
    bool showing = false;
};

struct AxDocumentSnapshot {
    std::optional<QString> url;
    AxNode root; // the document element and its subtree (text and children)
    int nodes = 0;
    bool truncated = false;
};
