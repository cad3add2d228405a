#include "platform/atspi/reader/WindowWalk.h"

#include "platform/atspi/AxRoles.h"
#include "platform/atspi/reader/BusCalls.h"

#include <algorithm>
#include <deque>

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kHyperlink = "org.a11y.atspi.Hyperlink";
constexpr const char* kDocument = "org.a11y.atspi.Document";
constexpr const char* kTable = "org.a11y.atspi.Table";

// How many next siblings have their first reads on the way while one is
// walked. Enough to keep the application busy, few enough that a walk
// ending at its element limit leaves little unread work behind.
constexpr std::size_t kReadAhead = 64;

constexpr qint32 kMaxVisibleChars = 50000;

bool has(const QStringList& interfaces, const char* name)
{
    return interfaces.contains(QLatin1String(name));
}

bool contains(const std::vector<int>& roles, int role)
{
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

struct Walk {
    BusCalls& bus;
    const AxWalkLimits& limits;
    const QDeadlineTimer& deadline;
    QByteArray app; // the window's application: nothing of another is read
    int visited = 0;

    bool done() const { return visited >= limits.maxElements || deadline.hasExpired(); }
};

// The reads every element needs, sent together.
struct FirstReads {
    BusObject ref;
    BusReply role;
    BusReply interfaces;
    BusReply extents;
    BusReply name;
    BusReply state;
    BusReply childCount;
};

FirstReads startReads(BusCalls& bus, const BusObject& ref, bool withChildren)
{
    FirstReads reads;
    reads.ref = ref;
    reads.role = bus.call(ref, kAccessible, "GetRole");
    reads.interfaces = bus.call(ref, kAccessible, "GetInterfaces");
    reads.extents = bus.call(ref, kComponent, "GetExtents", {BusArg::uint32(ATSPI_COORD_TYPE_SCREEN)});
    reads.name = bus.property(ref, kAccessible, "Name");
    reads.state = bus.call(ref, kAccessible, "GetState");
    if (withChildren)
        reads.childCount = bus.property(ref, kAccessible, "ChildCount");
    return reads;
}

std::optional<QString> textOf(BusCalls& bus, const BusObject& ref)
{
    BusReply countReply = bus.property(ref, kText, "CharacterCount");
    const std::optional<qint32> count = countReply.int32();
    if (!count || *count < 0)
        return std::nullopt;
    if (*count == 0)
        return QString();
    BusReply text = bus.call(ref, kText, "GetText", {BusArg::int32(0), BusArg::int32(*count)});
    return text.string();
}

// Where a character lies against a frame, by the top of its box.
enum class LinePlace { above, inside, below, unknown };

// The characters of a multi-line text that lie inside its visible frame:
// from the character at its top-left corner to the end of the line at its
// bottom-left corner (points a little inside the frame, clear of borders;
// when the bottom is below the last line, a little higher up). Editors with
// a line-number margin (Scintilla, KTextEditor) answer 0 for any point in
// it, so the points move further right until they land in the text; where
// no point answers (KTextEditor answers 0 everywhere), the character boxes
// tell.
std::optional<QString> visibleTextOf(BusCalls& bus, const BusObject& ref, const std::optional<QRect>& frame)
{
    if (!frame || frame->width() < 8 || frame->height() < 8)
        return std::nullopt;
    BusReply countReply = bus.property(ref, kText, "CharacterCount");
    const qint32 count = countReply.int32().value_or(-1);
    if (count <= 0)
        return std::nullopt;
    auto offsetAt = [&](int x, int y) {
        BusReply reply = bus.call(ref, kText, "GetOffsetAtPoint",
                                  {BusArg::int32(x), BusArg::int32(y), BusArg::uint32(ATSPI_COORD_TYPE_SCREEN)});
        return reply.int32().value_or(-1);
    };
    auto textBetween = [&](qint32 from, qint32 to) {
        BusReply reply = bus.call(ref, kText, "GetText", {BusArg::int32(from), BusArg::int32(to)});
        return reply.string();
    };
    const QRect f = *frame;
    qint32 start = -1;
    qint32 end = -1;
    bool pastMargin = false;
    for (const int x : {f.left() + 4, f.left() + f.width() / 4, f.left() + f.width() / 2}) {
        const qint32 top = offsetAt(x, f.top() + 4);
        qint32 bottom = -1;
        if (top >= 0) {
            // A point below the last line, or in a margin, answers before
            // the top's offset (or not at all).
            for (int y = f.bottom() - 4; y > f.top() + 4 && bottom <= top; y -= std::max(4, f.height() / 16))
                bottom = offsetAt(x, y);
        }
        if (top >= 0 && bottom > top) {
            start = top;
            end = bottom;
            pastMargin = x != f.left() + 4;
            break;
        }
    }
    if (start >= 0 && pastMargin && start > 0) {
        // A point right of the margin lands inside the top line: from its start.
        const qint32 from = std::max(0, start - 4096);
        const QString head = textBetween(from, start).value_or(QString());
        const qsizetype nl = head.lastIndexOf(QLatin1Char('\n'));
        start = nl >= 0 ? from + qint32(nl) + 1 : (from == 0 ? 0 : start);
    }
    if (start < 0 || end < 0) {
        // Some toolkits answer no point query; their character boxes still
        // tell which lines are inside the frame (lines run top to bottom).
        // KTextEditor gives a box of no size for a character out of view:
        // one on screen (the caret, else one of a spread of characters)
        // then tells on which side of the view it lies.
        auto placeOf = [&](qint32 offset) {
            BusReply reply = bus.call(ref, kText, "GetCharacterExtents",
                                      {BusArg::int32(offset), BusArg::uint32(ATSPI_COORD_TYPE_SCREEN)});
            const std::optional<QRect> box = reply.rect();
            if (!box || (box->width() == 0 && box->height() == 0) || (box->height() <= 0 && box->y() == 0))
                return LinePlace::unknown;
            if (box->y() < f.top())
                return LinePlace::above;
            return box->y() <= f.bottom() - 8 ? LinePlace::inside : LinePlace::below;
        };
        std::optional<qint32> seen;
        auto onScreen = [&]() -> std::optional<qint32> {
            if (seen)
                return seen;
            BusReply caretReply = bus.property(ref, kText, "CaretOffset");
            if (const std::optional<qint32> caret = caretReply.int32();
                caret && *caret >= 0 && *caret < count && placeOf(*caret) == LinePlace::inside)
                return seen = caret;
            constexpr int kSpread = 64;
            std::vector<BusReply> boxes;
            std::vector<qint32> offsets;
            for (int i = 0; i < kSpread; ++i) {
                const qint32 offset = qint32(qint64(count) * i / kSpread);
                if (!offsets.empty() && offsets.back() == offset)
                    continue;
                offsets.push_back(offset);
                boxes.push_back(bus.call(ref, kText, "GetCharacterExtents",
                                         {BusArg::int32(offset), BusArg::uint32(ATSPI_COORD_TYPE_SCREEN)}));
            }
            for (std::size_t i = 0; i < offsets.size() && !seen; ++i) {
                const std::optional<QRect> box = boxes[i].rect();
                if (box && (box->width() != 0 || box->height() != 0) && box->y() >= f.top()
                    && box->y() <= f.bottom() - 8)
                    seen = offsets[i];
            }
            return seen;
        };
        // A character of unknown place lies on the side of the one on
        // screen where its offset is; without one, nothing can be told.
        bool lost = false;
        auto placed = [&](qint32 offset) {
            LinePlace place = placeOf(offset);
            if (place != LinePlace::unknown)
                return place;
            const std::optional<qint32> known = onScreen();
            if (!known) {
                lost = true;
                return LinePlace::unknown;
            }
            return offset < *known ? LinePlace::above : offset == *known ? LinePlace::inside : LinePlace::below;
        };
        // First character at or below the frame's top.
        qint32 lo = 0, hi = count;
        while (lo < hi && !lost) {
            const qint32 mid = lo + (hi - lo) / 2;
            if (placed(mid) == LinePlace::above)
                lo = mid + 1;
            else
                hi = mid;
        }
        start = lo;
        // First character below the frame's bottom.
        hi = count;
        while (lo < hi && !lost) {
            const qint32 mid = lo + (hi - lo) / 2;
            if (placed(mid) != LinePlace::below)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lost)
            return std::nullopt;
        end = lo;
        // Toolkits that report one line for every character would make the
        // whole text "visible"; no screen shows more than this.
        end = std::min(end, start + kMaxVisibleChars);
        if (end <= start)
            return std::nullopt;
        // Drop a line cut off at the bottom: keep whole lines only.
        const QString visible = textBetween(start, end).value_or(QString());
        const qsizetype nl = visible.lastIndexOf(QLatin1Char('\n'));
        if (end < count && nl >= 0)
            end = start + qint32(nl);
        return end > start ? std::optional(visible.left(end - start)) : std::nullopt;
    }
    if (end > count)
        return std::nullopt;
    end = std::min(end, start + kMaxVisibleChars);
    // Take the last visible line to its end.
    if (end < count) {
        const QString tail = textBetween(end, std::min(count, end + 4096)).value_or(QString());
        const qsizetype nl = tail.indexOf(QLatin1Char('\n'));
        end = std::min<qint32>(count, end + qint32(nl < 0 ? tail.size() : nl));
    }
    if (end <= start)
        return std::nullopt;
    return textBetween(start, end);
}

std::optional<QString> valueOf(BusCalls& bus, const BusObject& ref)
{
    BusReply text = bus.property(ref, kValue, "Text");
    BusReply current = bus.property(ref, kValue, "CurrentValue");
    if (std::optional<QString> t = text.string(); t && !t->isEmpty())
        return t;
    if (const std::optional<double> v = current.number())
        return QString::number(*v);
    return std::nullopt;
}


// The element from its first reads: role, frame and name, and only where
// the name does not speak for it (editable text, an unnamed element, an
// image) its text, visible text and description; its value, link and page
// address where it has them. False when the walk goes no further into it:
// no role, a pruned role, or (with `inRegion`) a frame outside the region;
// with `showingOnly`, an element that is not on screen (a browser's hidden
// tab, a page of a notebook behind another).
bool readElement(FirstReads& reads, AxNode& out, QStringList& interfaces, Walk& w, bool inRegion,
                 bool showingOnly = false)
{
    const std::optional<quint32> role = reads.role.uint32();
    if (!role) {
        out.role = ATSPI_ROLE_INVALID;
        return false;
    }
    out.role = int(*role);
    if (inRegion && contains(w.limits.prunedRoles, out.role))
        return false; // counted, but neither read nor walked
    const std::vector<quint32> states = reads.state.uint32s();
    // An element whose state can't be read counts as showing.
    if (showingOnly && !states.empty() && !hasState(states, ATSPI_STATE_SHOWING)) {
        out.role = ATSPI_ROLE_INVALID; // left out of the snapshot
        return false;
    }
    interfaces = reads.interfaces.strings();
    if (has(interfaces, kComponent))
        out.frame = reads.extents.rect();
    if (inRegion && outsideRegion(w.limits, out.frame))
        return false; // outside the region: the subtree is not read
    out.name = reads.name.string().value_or(QString());
    if (AxRoles::isPassword(out.role))
        return true; // nothing of a password field's content is read
    const BusObject& ref = reads.ref;
    if (AxRoles::isEditable(out.role) && has(interfaces, kText)) {
        out.multiLine = hasState(states, ATSPI_STATE_MULTI_LINE);
        if (out.multiLine)
            out.visibleText = visibleTextOf(w.bus, ref, out.frame);
        else
            out.text = textOf(w.bus, ref);
    } else if (out.name.isEmpty() && has(interfaces, kText)) {
        out.text = textOf(w.bus, ref);
    }
    if (has(interfaces, kValue))
        out.value = valueOf(w.bus, ref);
    if (out.role == ATSPI_ROLE_LINK && has(interfaces, kHyperlink)) {
        BusReply uri = w.bus.call(ref, kHyperlink, "GetURI", {BusArg::int32(0)});
        if (std::optional<QString> u = uri.string(); u && !u->isEmpty())
            out.linkUrl = u;
    }
    if (AxRoles::isWebDocument(out.role) && has(interfaces, kDocument))
        out.documentUrl = documentUrlOf(w.bus, ref);
    // Embedded objects (U+FFFC) say nothing.
    const bool hasText = out.text && !QString(*out.text).remove(QChar(0xFFFC)).isEmpty();
    const bool hasValue = (AxRoles::isEditable(out.role) && out.text) || out.value;
    if (out.role == ATSPI_ROLE_IMAGE || out.role == ATSPI_ROLE_ICON || (!hasValue && out.name.isEmpty() && !hasText)) {
        BusReply description = w.bus.property(ref, kAccessible, "Description");
        out.description = description.string().value_or(QString());
    }
    return true;
}

// An element's first `limit` children, those of the window's application.
// All of them come in one call; only some, one call each (sent together):
// toolkits such as Qt take time in proportion to the number of children for
// each child they name, so a window of thousands is not listed whole when
// the walk can read only some.
std::vector<BusObject> childrenOf(FirstReads& reads, Walk& w, qint32 limit)
{
    const qint32 count = reads.childCount.int32().value_or(0);
    const qint32 wanted = std::min(count, limit);
    if (wanted <= 0)
        return {};
    std::vector<BusObject> children;
    if (wanted == count) {
        BusReply all = w.bus.call(reads.ref, kAccessible, "GetChildren");
        children = all.objects();
    }
    if (children.empty()) {
        std::vector<BusReply> replies;
        for (qint32 i = 0; i < wanted; ++i)
            replies.push_back(w.bus.call(reads.ref, kAccessible, "GetChildAtIndex", {BusArg::int32(i)}));
        w.bus.flush();
        for (BusReply& reply : replies)
            children.push_back(reply.object());
    }
    return childrenOfApp(std::move(children), w.app);
}

void walkElement(FirstReads& reads, int depth, AxNode& out, Walk& w);

void walkChildren(const std::vector<BusObject>& children, int depth, AxNode& node, Walk& w)
{
    if (depth + 1 > w.limits.maxDepth)
        return;
    std::deque<FirstReads> ahead;
    std::size_t next = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (w.done())
            return;
        const std::size_t budget = std::size_t(w.limits.maxElements - w.visited);
        bool sent = false;
        while (next < children.size() && next < i + std::min(kReadAhead, budget)) {
            ahead.push_back(startReads(w.bus, children[next++], true));
            sent = true;
        }
        if (sent)
            w.bus.flush();
        FirstReads reads = std::move(ahead.front());
        ahead.pop_front();
        AxNode child;
        walkElement(reads, depth + 1, child, w);
        if (child.role != ATSPI_ROLE_INVALID || !child.children.empty())
            node.children.push_back(std::move(child));
    }
}

// Toolkits such as Qt expose a table as a flat list of cells and headers.
// Rows are rebuilt from the Table interface: a header row (when any column
// has a header) and one row per table row, each holding its cells.
bool walkTableRows(const BusObject& table, const std::vector<BusObject>& children, int depth, AxNode& node, Walk& w)
{
    // A table that has row elements of its own is walked as it is.
    std::vector<BusReply> firstRoles;
    for (std::size_t i = 0; i < std::min<std::size_t>(children.size(), 4); ++i)
        firstRoles.push_back(w.bus.call(children[i], kAccessible, "GetRole"));
    BusReply rowsReply = w.bus.property(table, kTable, "NRows");
    BusReply colsReply = w.bus.property(table, kTable, "NColumns");
    w.bus.flush();
    for (BusReply& role : firstRoles)
        if (role.uint32() == quint32(ATSPI_ROLE_TABLE_ROW))
            return false;
    const std::optional<qint32> rows = rowsReply.int32();
    const std::optional<qint32> cols = colsReply.int32();
    if (!rows || !cols || *rows < 0 || *cols <= 0)
        return false;

    // Reads of the elements `refs` (none left out), in order.
    auto readAll = [&](const std::vector<BusObject>& refs, auto&& take) {
        std::vector<FirstReads> reads;
        for (const BusObject& ref : refs)
            reads.push_back(startReads(w.bus, ref, false));
        w.bus.flush();
        for (FirstReads& r : reads) {
            if (r.ref.isNull())
                continue;
            AxNode element;
            QStringList interfaces;
            readElement(r, element, interfaces, w, false);
            take(std::move(element));
        }
    };
    auto ownObject = [&](BusReply& reply) {
        BusObject ref = reply.object();
        if (ref.bus.isEmpty())
            ref.bus = w.app;
        return ref.bus == w.app ? ref : BusObject();
    };

    if (depth + 1 <= w.limits.maxDepth && w.visited + 1 + *cols <= w.limits.maxElements) {
        AxNode header;
        header.role = ATSPI_ROLE_TABLE_ROW;
        header.synthesized = true;
        std::vector<BusReply> headerRefs;
        for (qint32 col = 0; col < *cols; ++col)
            headerRefs.push_back(w.bus.call(table, kTable, "GetColumnHeader", {BusArg::int32(col)}));
        w.bus.flush();
        std::vector<BusObject> refs;
        for (BusReply& reply : headerRefs)
            refs.push_back(ownObject(reply));
        bool anyHeader = false;
        readAll(refs, [&](AxNode element) {
            element.role = ATSPI_ROLE_TABLE_COLUMN_HEADER;
            anyHeader = anyHeader || !element.name.isEmpty();
            header.children.push_back(std::move(element));
        });
        if (anyHeader) {
            w.visited += 1 + int(header.children.size());
            node.children.push_back(std::move(header));
        }
    }
    for (qint32 r = 0; r < *rows; ++r) {
        if (depth + 1 > w.limits.maxDepth || w.done())
            break;
        AxNode row;
        row.role = ATSPI_ROLE_TABLE_ROW;
        row.synthesized = true;
        ++w.visited;
        const qint32 cells = std::min<qint32>(*cols, w.limits.maxElements - w.visited);
        std::vector<BusReply> cellRefs;
        for (qint32 col = 0; col < cells; ++col)
            cellRefs.push_back(w.bus.call(table, kTable, "GetAccessibleAt", {BusArg::int32(r), BusArg::int32(col)}));
        w.bus.flush();
        std::vector<BusObject> refs;
        for (BusReply& reply : cellRefs)
            refs.push_back(ownObject(reply));
        readAll(refs, [&](AxNode element) {
            ++w.visited;
            row.children.push_back(std::move(element));
        });
        if (!row.children.empty()) {
            std::optional<QRect> frame;
            for (const AxNode& c : row.children)
                if (c.frame)
                    frame = frame ? frame->united(*c.frame) : *c.frame;
            row.frame = frame;
            node.children.push_back(std::move(row));
        }
    }
    return true;
}

void walkElement(FirstReads& reads, int depth, AxNode& out, Walk& w)
{
    ++w.visited;
    QStringList interfaces;
    if (!readElement(reads, out, interfaces, w, true, depth > 0))
        return;
    // A table's first children tell whether it has rows of its own.
    if (AxRoles::isTable(out.role) && has(interfaces, kTable)
        && walkTableRows(reads.ref, childrenOf(reads, w, 4), depth, out, w))
        return;
    if (depth + 1 > w.limits.maxDepth)
        return;
    walkChildren(childrenOf(reads, w, w.limits.maxElements - w.visited), depth, out, w);
}

} // namespace

WindowWalk walkWindow(AtspiAccessible* window, const AxWalkLimits& limits, const QDeadlineTimer& deadline)
{
    WindowWalk result;
    result.root.role = ATSPI_ROLE_INVALID;
    const std::optional<BusElement> element = busElementOf(window);
    if (!element)
        return result;
    const BusObject& ref = element->ref;
    BusCalls bus(element->connection, deadline);
    Walk w{bus, limits, deadline, ref.bus};
    if (limits.maxDepth < 0 || w.done())
        return result;
    FirstReads reads = startReads(bus, ref, true);
    bus.flush();
    walkElement(reads, 0, result.root, w);
    result.visited = w.visited;
    return result;
}
