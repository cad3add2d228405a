#include "platform/atspi/AtspiAccessibility.h"

#include "Core/Modules/Modules.h"

#include "platform/atspi/AxRoles.h"
#include "platform/atspi/reader/AtspiWorker.h"
#include "platform/atspi/reader/DocumentRead.h"
#include "platform/atspi/reader/WindowWalk.h"
#include "platform/atspi/AxTraversal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QCoro/QCoroDBus>

#include <atspi/atspi.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <memory>

namespace {

// ---- worker-thread helpers (libatspi) -------------------------------------

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { clear(); }
    GError** out()
    {
        clear();
        return &error;
    }
    void clear()
    {
        if (error)
            g_error_free(error);
        error = nullptr;
    }
    bool failed() const { return error != nullptr; }
};

template <typename T>
struct GRef {
    T* p = nullptr;
    GRef() = default;
    explicit GRef(T* ptr) : p(ptr) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
    GRef& operator=(GRef&& o) noexcept
    {
        if (this != &o) {
            reset();
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    ~GRef() { reset(); }
    void reset()
    {
        if (p)
            g_object_unref(p);
        p = nullptr;
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

using Acc = GRef<AtspiAccessible>;

QString takeUtf8(gchar* s)
{
    if (!s)
        return {};
    QString r = QString::fromUtf8(s);
    g_free(s);
    return r;
}

int roleOf(AtspiAccessible* a)
{
    ErrorSlot e;
    const AtspiRole role = atspi_accessible_get_role(a, e.out());
    return e.failed() ? int(ATSPI_ROLE_INVALID) : int(role);
}

QString nameOf(AtspiAccessible* a)
{
    ErrorSlot e;
    return takeUtf8(atspi_accessible_get_name(a, e.out()));
}

QString descriptionOf(AtspiAccessible* a)
{
    ErrorSlot e;
    return takeUtf8(atspi_accessible_get_description(a, e.out()));
}

qint32 pidOf(AtspiAccessible* a)
{
    ErrorSlot e;
    const guint pid = atspi_accessible_get_process_id(a, e.out());
    return e.failed() ? -1 : qint32(pid);
}

struct States {
    bool focused = false, active = false, showing = false, multiLine = false, defunct = false;
};

States statesOf(AtspiAccessible* a)
{
    States s;
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set)
        return s;
    s.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    s.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    s.showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
    s.multiLine = atspi_state_set_contains(set, ATSPI_STATE_MULTI_LINE);
    s.defunct = atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    g_object_unref(set);
    return s;
}

int childCount(AtspiAccessible* a)
{
    ErrorSlot e;
    const gint n = atspi_accessible_get_child_count(a, e.out());
    return e.failed() ? 0 : n;
}

Acc childAt(AtspiAccessible* a, int i)
{
    ErrorSlot e;
    return Acc(atspi_accessible_get_child_at_index(a, i, e.out()));
}


std::optional<QRect> frameOf(AtspiAccessible* a)
{
    GRef<AtspiComponent> comp(atspi_accessible_get_component_iface(a));
    if (!comp)
        return std::nullopt;
    ErrorSlot e;
    AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, e.out());
    if (!r)
        return std::nullopt;
    QRect rect(r->x, r->y, r->width, r->height);
    g_free(r);
    if (e.failed())
        return std::nullopt;
    return rect;
}

std::optional<QString> textOf(AtspiAccessible* a)
{
    GRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text)
        return std::nullopt;
    ErrorSlot e;
    const gint count = atspi_text_get_character_count(text.get(), e.out());
    if (e.failed() || count < 0)
        return std::nullopt;
    if (count == 0)
        return QString();
    gchar* s = atspi_text_get_text(text.get(), 0, count, e.out());
    if (e.failed()) {
        g_free(s);
        return std::nullopt;
    }
    return takeUtf8(s);
}

std::optional<QString> valueOf(AtspiAccessible* a)
{
    GRef<AtspiValue> value(atspi_accessible_get_value_iface(a));
    if (!value)
        return std::nullopt;
    ErrorSlot e;
    gchar* text = atspi_value_get_text(value.get(), e.out());
    if (!e.failed() && text && *text)
        return takeUtf8(text);
    g_free(text);
    const gdouble current = atspi_value_get_current_value(value.get(), e.out());
    if (e.failed())
        return std::nullopt;
    return QString::number(current);
}

std::optional<QString> linkUrlOf(AtspiAccessible* a)
{
    GRef<AtspiHyperlink> link(atspi_accessible_get_hyperlink(a));
    if (!link)
        return std::nullopt;
    ErrorSlot e;
    QString uri = takeUtf8(atspi_hyperlink_get_uri(link.get(), 0, e.out()));
    if (e.failed() || uri.isEmpty())
        return std::nullopt;
    return uri;
}

std::optional<QString> documentUrlOf(AtspiAccessible* a)
{
    GRef<AtspiDocument> doc(atspi_accessible_get_document_iface(a));
    if (!doc)
        return std::nullopt;
    for (const char* key : {"DocURL", "URI"}) {
        ErrorSlot e;
        QString v = takeUtf8(atspi_document_get_document_attribute_value(doc.get(), const_cast<gchar*>(key), e.out()));
        if (!e.failed() && !v.isEmpty())
            return v;
    }
    return std::nullopt;
}

QHash<QString, QString> attributesOf(AtspiAccessible* a)
{
    QHash<QString, QString> out;
    ErrorSlot e;
    GHashTable* attrs = atspi_accessible_get_attributes(a, e.out());
    if (!attrs)
        return out;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v))
        out.insert(QString::fromUtf8(static_cast<const char*>(k)), QString::fromUtf8(static_cast<const char*>(v)));
    g_hash_table_unref(attrs);
    return out;
}

// What to read of each element.
struct ReadSpec {
    bool frame = true;
    bool text = true;
    bool value = true;
    bool link = true;
    bool documentUrl = true;
    bool attributes = false;
};

AxNode readNode(AtspiAccessible* a, const ReadSpec& spec)
{
    AxNode n;
    n.role = roleOf(a);
    n.name = nameOf(a);
    n.description = descriptionOf(a);
    const States s = statesOf(a);
    n.focused = s.focused;
    n.active = s.active;
    n.showing = s.showing;
    n.multiLine = s.multiLine;
    if (spec.frame)
        n.frame = frameOf(a);
    if (AxRoles::isPassword(n.role))
        return n; // nothing of a password field's content is read
    if (spec.text)
        n.text = textOf(a);
    if (spec.value)
        n.value = valueOf(a);
    if (spec.link && n.role == ATSPI_ROLE_LINK)
        n.linkUrl = linkUrlOf(a);
    if (spec.documentUrl && AxRoles::isWebDocument(n.role))
        n.documentUrl = documentUrlOf(a);
    if (spec.attributes || n.role == ATSPI_ROLE_HEADING)
        n.attributes = attributesOf(a);
    return n;
}

// The application object of a process on the bus, checked by process id.
Acc applicationOf(qint32 pid)
{
    Acc desktop(atspi_get_desktop(0));
    if (!desktop)
        return {};
    const int n = childCount(desktop.get());
    for (int i = 0; i < n; ++i) {
        Acc app = childAt(desktop.get(), i);
        if (app && pidOf(app.get()) == pid)
            return app;
    }
    return {};
}

// The active window of an application, else its first showing window.
Acc focusedWindowOf(AtspiAccessible* app)
{
    const int n = childCount(app);
    Acc firstShowing;
    for (int i = 0; i < n; ++i) {
        Acc w = childAt(app, i);
        if (!w)
            continue;
        const States s = statesOf(w.get());
        if (s.active)
            return w;
        if (s.showing && !firstShowing)
            firstShowing = std::move(w);
    }
    return firstShowing;
}

// How much of two areas is shared: the overlap over the union, 0 to 1.
double overlapRatio(const QRect& a, const QRect& b)
{
    if (a.width() <= 0 || a.height() <= 0 || b.width() <= 0 || b.height() <= 0)
        return 0.0;
    const QRect shared = a.intersected(b);
    if (shared.isEmpty())
        return 0.0;
    const double sharedArea = double(shared.width()) * shared.height();
    const double unionArea = double(a.width()) * a.height() + double(b.width()) * b.height() - sharedArea;
    return sharedArea / unionArea;
}

// How well a window's accessible name matches its X11 title: 1 when they
// are the same, less when the title is the name with the program's after a
// dash (Qt's windows leave out the " — Kate" that the window manager shows),
// 0 otherwise.
double titleLikeness(const QString& name, const QString& title)
{
    if (name == title)
        return 1.0;
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !title.startsWith(trimmed))
        return 0.0;
    const QString rest = title.mid(trimmed.size()).trimmed();
    for (const QChar dash : {QChar(0x2014), QChar(0x2013), QChar(u'-')}) {
        if (rest.startsWith(dash) && rest.size() > 1 && rest.at(1).isSpace())
            return 0.75;
    }
    return 0.0;
}

// The window of an application that the hint describes: one that lies where
// the hint's window is (toolkits count the window manager's frame in or not,
// so most of the area shared will do), its title deciding between windows
// that lie alike (also where the title is the name and the program's),
// or alone where toolkits give no place. None when no
// window fits.
Acc windowMatching(AtspiAccessible* app, const AxWindowHint& hint)
{
    const int n = childCount(app);
    Acc best;
    double bestScore = 0.0;
    for (int i = 0; i < n; ++i) {
        Acc w = childAt(app, i);
        if (!w)
            continue;
        double score = 0.0;
        if (hint.frame) {
            const std::optional<QRect> frame = frameOf(w.get());
            const double shared = frame ? overlapRatio(*frame, *hint.frame) : 0.0;
            if (shared >= 0.5)
                score += 2.0 + shared;
        }
        if (hint.title)
            score += titleLikeness(nameOf(w.get()), *hint.title);
        if (score > bestScore) {
            bestScore = score;
            best = std::move(w);
        }
    }
    return best;
}

struct WindowLookup {
    AxStatus status = AxStatus::ok;
    Acc app;
    Acc window;
};

WindowLookup lookupWindow(qint32 pid, const AxWindowHint& hint)
{
    WindowLookup out;
    out.app = applicationOf(pid);
    AtspiWorker::keepConnectionsOnWorker();
    if (!out.app) {
        out.status = AxStatus::noApplication;
        return out;
    }
    if (!hint.isEmpty())
        out.window = windowMatching(out.app.get(), hint);
    if (!out.window)
        out.window = focusedWindowOf(out.app.get());
    if (!out.window || pidOf(out.window.get()) != pid)
        out.status = AxStatus::noWindow;
    return out;
}

bool isTextRole(int role)
{
    switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_COMBO_BOX:
        return true;
    default:
        return false;
    }
}

bool isDocumentRole(int role)
{
    return AxRoles::isWebDocument(role) || role == ATSPI_ROLE_DOCUMENT_FRAME;
}

const QChar kEmbedded(0xFFFC);

bool childSelection(AtspiAccessible* child, AxNode& out, int depth, const QDeadlineTimer& deadline);

// The part of an element's text between `start` and `end` as a tree: the
// text, and for each embedded object in it (U+FFFC), in order, the element
// it stands for with its own selected part. False when an object's element
// can't be had.
bool selectedPart(AtspiAccessible* a, int start, int end, AxNode& out, int depth, const QDeadlineTimer& deadline)
{
    GRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text)
        return false;
    ErrorSlot e;
    gchar* raw = atspi_text_get_text(text.get(), start, end, e.out());
    if (e.failed()) {
        g_free(raw);
        return false;
    }
    out.text = takeUtf8(raw);
    if (!out.text->contains(kEmbedded))
        return true;
    constexpr int kMaxDepth = 30;
    GRef<AtspiHypertext> hypertext(atspi_accessible_get_hypertext_iface(a));
    if (!hypertext || depth > kMaxDepth || deadline.hasExpired())
        return false;
    // Offsets count characters (code points), not UTF-16 units.
    int offset = start;
    const QString& selected = *out.text;
    for (qsizetype i = 0; i < selected.size(); ++i, ++offset) {
        if (selected.at(i).isHighSurrogate() && i + 1 < selected.size())
            ++i;
        if (selected.at(i) != kEmbedded)
            continue;
        const gint index = atspi_hypertext_get_link_index(hypertext.get(), offset, e.out());
        if (e.failed() || index < 0)
            return false;
        GRef<AtspiHyperlink> link(atspi_hypertext_get_link(hypertext.get(), index, e.out()));
        if (e.failed() || !link)
            return false;
        Acc child(atspi_hyperlink_get_object(link.get(), 0, e.out()));
        if (e.failed() || !child)
            return false;
        AxNode node;
        if (!childSelection(child.get(), node, depth + 1, deadline))
            return false;
        out.children.push_back(std::move(node));
    }
    return true;
}

// An embedded element inside a selection: its own selected part where it
// tells one, else all of it (the selection runs over it whole).
bool childSelection(AtspiAccessible* child, AxNode& out, int depth, const QDeadlineTimer& deadline)
{
    out.role = roleOf(child);
    if (AxRoles::isPassword(out.role))
        return true; // nothing of a password field's content is read
    GRef<AtspiText> text(atspi_accessible_get_text_iface(child));
    if (!text) {
        out.name = nameOf(child);
        return true;
    }
    ErrorSlot e;
    const gint selections = atspi_text_get_n_selections(text.get(), e.out());
    if (e.failed() || selections <= 0) {
        const gint count = atspi_text_get_character_count(text.get(), e.out());
        if (e.failed() || count < 0)
            return false;
        return selectedPart(child, 0, count, out, depth, deadline);
    }
    AxNode whole;
    whole.role = out.role;
    for (gint i = 0; i < selections; ++i) {
        AtspiRange* r = atspi_text_get_selection(text.get(), i, e.out());
        if (!r || e.failed()) {
            g_free(r);
            return false;
        }
        const gint start = r->start_offset, end = r->end_offset;
        g_free(r);
        if (end <= start)
            continue;
        AxNode part;
        part.role = out.role;
        if (!selectedPart(child, start, end, part, depth, deadline))
            return false;
        whole.children.push_back(std::move(part));
    }
    if (whole.children.size() == 1)
        out = std::move(whole.children.front());
    else
        out = std::move(whole);
    return true;
}

// The selection of an element into `out`: its selections' text, in order,
// joined by a line feed; where they hold embedded objects, the selected part
// as a tree instead. Nothing without a selection; `selectionAnswered` when
// the element is a text element that told its selection.
void readSelection(AtspiAccessible* a, int role, AxFocusedText& out, const QDeadlineTimer& deadline)
{
    GRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text)
        return;
    ErrorSlot e;
    const gint count = atspi_text_get_n_selections(text.get(), e.out());
    if (e.failed())
        return;
    QStringList parts;
    AxNode content;
    content.role = role;
    bool embedded = false;
    for (gint i = 0; i < count; ++i) {
        AtspiRange* r = atspi_text_get_selection(text.get(), i, e.out());
        if (!r || e.failed()) {
            g_free(r);
            return;
        }
        const gint start = r->start_offset, end = r->end_offset;
        g_free(r);
        if (end <= start)
            continue;
        AxNode part;
        part.role = role;
        const bool whole = selectedPart(a, start, end, part, 0, deadline);
        if (!part.text)
            return;
        if (part.text->contains(kEmbedded)) {
            // Elements that can't be had: the text as the user sees it is
            // not known here (a copy may tell).
            if (!whole)
                return;
            embedded = true;
        }
        parts << *part.text;
        content.children.push_back(std::move(part));
    }
    out.selectionAnswered = isTextRole(role) || isDocumentRole(role);
    if (embedded) {
        if (content.children.size() == 1)
            out.selectedContent = std::move(content.children.front());
        else
            out.selectedContent = std::move(content);
        return;
    }
    const QString joined = parts.join(QLatin1Char('\n'));
    if (!joined.isEmpty())
        out.selectedText = joined;
}

// Which element it is: its application's bus name and its object path.
QString elementIdOf(AtspiAccessible* a)
{
    AtspiObject* object = ATSPI_OBJECT(a);
    if (!object || !object->app || !object->path)
        return {};
    return QString::fromUtf8(object->app->bus_name ? object->app->bus_name : "") + QLatin1Char(':')
        + QString::fromUtf8(object->path);
}

struct FocusSearch {
    bool wantSelection = false; // second pass: the first text element holding a selection
    Acc found;
    // First pass: the first focused element that is no text element (Qt
    // marks the containers above the focused text view focused too); the
    // search goes on below it for a focused text element.
    Acc focusedContainer;
    int visited = 0;
};

bool isTextElement(AtspiAccessible* a, int role)
{
    if (!isTextRole(role) && !isDocumentRole(role))
        return false;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    return bool(text);
}

// Depth first through showing elements for the focused element (first pass),
// or, when the application is not in front and nothing has the focus, for
// the first text element that holds a selection (second pass).
void searchFocus(AtspiAccessible* a, int depth, FocusSearch& out, const QDeadlineTimer& deadline)
{
    constexpr int kMaxDepth = 40;
    constexpr int kMaxElements = 5000;
    if (out.found || depth > kMaxDepth || out.visited >= kMaxElements || deadline.hasExpired())
        return;
    ++out.visited;
    const States s = statesOf(a);
    if (s.defunct || (depth > 0 && !s.showing))
        return;
    if (!out.wantSelection && s.focused) {
        if (isTextElement(a, roleOf(a))) {
            out.found = Acc(static_cast<AtspiAccessible*>(g_object_ref(a)));
            return;
        }
        if (!out.focusedContainer)
            out.focusedContainer = Acc(static_cast<AtspiAccessible*>(g_object_ref(a)));
    }
    if (out.wantSelection) {
        const int role = roleOf(a);
        if (isTextRole(role) && !AxRoles::isPassword(role)) {
            GRef<AtspiText> text(atspi_accessible_get_text_iface(a));
            ErrorSlot e;
            if (text && atspi_text_get_n_selections(text.get(), e.out()) > 0 && !e.failed()) {
                out.found = Acc(static_cast<AtspiAccessible*>(g_object_ref(a)));
                return;
            }
        }
    }
    const int n = childCount(a);
    for (int i = 0; i < n && !out.found; ++i) {
        Acc c = childAt(a, i);
        if (c)
            searchFocus(c.get(), depth + 1, out, deadline);
    }
}

// The last element of each process that took the keyboard focus, from the
// bus's focus events (dispatched on the worker between jobs). A capture
// checks it first and walks the window only when it no longer has the focus.
std::unordered_map<qint32, Acc>& lastFocused()
{
    static std::unordered_map<qint32, Acc> map;
    return map;
}

void onFocusEvent(AtspiEvent* event, void*)
{
    if (event->source && event->detail1 == 1) {
        const qint32 pid = pidOf(event->source);
        if (pid > 0)
            lastFocused()[pid] = Acc(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void ensureFocusTracking()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    ErrorSlot e;
    atspi_event_listener_register_from_callback(onFocusEvent, nullptr, nullptr, "object:state-changed:focused",
                                                e.out());
}

Acc trackedFocus(qint32 pid)
{
    auto it = lastFocused().find(pid);
    if (it == lastFocused().end() || !it->second)
        return {};
    const States s = statesOf(it->second.get());
    // A container that had the focus: the text element in it is looked for.
    if (!s.focused || s.defunct || !s.showing || !isTextElement(it->second.get(), roleOf(it->second.get()))) {
        lastFocused().erase(it);
        return {};
    }
    return Acc(static_cast<AtspiAccessible*>(g_object_ref(it->second.get())));
}

// ---- jobs ------------------------------------------------------------------

AxResult<AxFocusedText> focusedTextJob(qint32 pid, QDeadlineTimer deadline)
{
    AxResult<AxFocusedText> result;
    WindowLookup w = lookupWindow(pid, {});
    if (w.status != AxStatus::ok) {
        result.status = w.status;
        return result;
    }
    ensureFocusTracking();
    FocusSearch search;
    search.found = trackedFocus(pid);
    if (!search.found) {
        searchFocus(w.window.get(), 0, search, deadline);
        if (!search.found)
            search.found = std::move(search.focusedContainer);
        if (search.found)
            lastFocused()[pid] = Acc(static_cast<AtspiAccessible*>(g_object_ref(search.found.get())));
    }
    const bool viaFocus = bool(search.found);
    if (!search.found) {
        FocusSearch second;
        second.wantSelection = true;
        searchFocus(w.window.get(), 0, second, deadline);
        search.found = std::move(second.found);
    }
    if (deadline.hasExpired()) {
        result.status = AxStatus::timedOut;
        return result;
    }
    AtspiAccessible* element = search.found.get();
    if (!element || pidOf(element) != pid) {
        result.status = AxStatus::noFocus;
        return result;
    }
    result.value.pid = pid;
    result.value.role = roleOf(element);
    // Only an element that has the focus tells where the user is (one
    // found by its selection may be anywhere).
    if (viaFocus)
        result.value.element = elementIdOf(element);
    if (AxRoles::isPassword(result.value.role)) {
        result.value.isPassword = true;
        result.status = AxStatus::protectedField;
        return result;
    }
    readSelection(element, result.value.role, result.value, deadline);
    result.status = AxStatus::ok;
    return result;
}

AxResult<AxWindowSnapshot> focusedWindowJob(qint32 pid, AxWalkLimits limits, const AxWindowHint& hint,
                                            QDeadlineTimer deadline)
{
    AxResult<AxWindowSnapshot> result;
    WindowLookup w = lookupWindow(pid, hint);
    if (w.status != AxStatus::ok) {
        result.status = w.status;
        return result;
    }
    WindowWalk walked = walkWindow(w.window.get(), limits, deadline);
    // Past the deadline, what was read stands (in order); only a window
    // that gave nothing at all is a time-out.
    result.value.cut = deadline.hasExpired();
    if (result.value.cut && walked.root.role == ATSPI_ROLE_INVALID) {
        result.status = AxStatus::timedOut;
        return result;
    }
    result.value.pid = pid;
    result.value.title =
        !walked.root.name.isEmpty() || result.value.cut ? walked.root.name : nameOf(w.window.get());
    result.value.root = std::move(walked.root);
    result.value.visited = walked.visited;
    result.status = AxStatus::ok;
    return result;
}

AxResult<QString> windowTitleJob(qint32 pid, const AxWindowHint& hint, QDeadlineTimer)
{
    AxResult<QString> result;
    WindowLookup w = lookupWindow(pid, hint);
    result.status = w.status;
    if (w.status == AxStatus::ok)
        result.value = nameOf(w.window.get());
    return result;
}

AxResult<std::vector<AxNode>> searchJob(qint32 pid, AxSearchLimits limits,
                                       const std::function<bool(const AxNode&)>& stopAt, const AxWindowHint& hint,
                                       QDeadlineTimer deadline)
{
    AxResult<std::vector<AxNode>> result;
    WindowLookup w = lookupWindow(pid, hint);
    if (w.status != AxStatus::ok) {
        result.status = w.status;
        return result;
    }
    ReadSpec spec;
    spec.frame = false;
    spec.link = false;
    bool late = false;
    breadthFirstSearch(
        Acc(static_cast<AtspiAccessible*>(g_object_ref(w.window.get()))), limits,
        [](const Acc& element) {
            std::vector<Acc> children;
            const int n = childCount(element.get());
            for (int i = 0; i < n; ++i)
                if (Acc c = childAt(element.get(), i))
                    children.push_back(std::move(c));
            return children;
        },
        [&](const Acc& element) {
            AxNode node = readNode(element.get(), spec);
            const bool stop = stopAt && stopAt(node);
            result.value.push_back(std::move(node));
            return stop;
        },
        [&] { return late = deadline.hasExpired(); });
    if (late) {
        result.status = AxStatus::timedOut;
        return result;
    }
    result.status = AxStatus::ok;
    return result;
}

AxResult<QString> documentUrlJob(qint32 pid, const AxWindowHint& hint, QDeadlineTimer deadline)
{
    AxResult<QString> result;
    WindowLookup w = lookupWindow(pid, hint);
    if (w.status != AxStatus::ok) {
        result.status = w.status;
        return result;
    }
    const DocumentRead document = readShowingDocument(w.window.get(), 0, 0, deadline);
    if (!document.found) {
        result.status = deadline.hasExpired() ? AxStatus::timedOut : AxStatus::noWindow;
        return result;
    }
    result.status = document.url ? AxStatus::ok : AxStatus::noWindow;
    result.value = document.url.value_or(QString());
    return result;
}

AxResult<AxDocumentSnapshot> documentJob(qint32 pid, int maxNodes, int maxChars, const AxWindowHint& hint,
                                         QDeadlineTimer deadline)
{
    AxResult<AxDocumentSnapshot> result;
    WindowLookup w = lookupWindow(pid, hint);
    if (w.status != AxStatus::ok) {
        result.status = w.status;
        return result;
    }
    // The document is one of the window's application (nothing of another
    // is read), whose process lookupWindow checked.
    DocumentRead read = readShowingDocument(w.window.get(), maxNodes, maxChars, deadline);
    if (read.root.role == ATSPI_ROLE_INVALID) {
        result.status = deadline.hasExpired() ? AxStatus::timedOut : AxStatus::noWindow;
        return result;
    }
    result.value.url = std::move(read.url);
    result.value.root = std::move(read.root);
    result.value.nodes = read.nodes;
    result.value.truncated = read.truncated;
    result.status = AxStatus::ok;
    return result;
}

AxResult<std::vector<AxWindowInfo>> windowsJob(qint32 pid, QDeadlineTimer)
{
    AxResult<std::vector<AxWindowInfo>> result;
    Acc app = applicationOf(pid);
    if (!app) {
        result.status = AxStatus::noApplication;
        return result;
    }
    const int n = childCount(app.get());
    for (int i = 0; i < n; ++i) {
        Acc w = childAt(app.get(), i);
        if (!w)
            continue;
        AxWindowInfo info;
        info.title = nameOf(w.get());
        info.frame = frameOf(w.get());
        const States s = statesOf(w.get());
        info.active = s.active;
        info.showing = s.showing;
        result.value.push_back(info);
    }
    result.status = AxStatus::ok;
    return result;
}

AxResult<qint32> activeApplicationJob(QDeadlineTimer deadline)
{
    AxResult<qint32> result;
    Acc desktop(atspi_get_desktop(0));
    if (!desktop)
        return result;
    const int n = childCount(desktop.get());
    for (int i = 0; i < n && !deadline.hasExpired(); ++i) {
        Acc app = childAt(desktop.get(), i);
        if (!app)
            continue;
        const int windows = childCount(app.get());
        for (int j = 0; j < windows; ++j) {
            Acc w = childAt(app.get(), j);
            if (w && statesOf(w.get()).active) {
                result.value = pidOf(app.get());
                result.status = result.value > 0 ? AxStatus::ok : AxStatus::noApplication;
                return result;
            }
        }
    }
    result.status = deadline.hasExpired() ? AxStatus::timedOut : AxStatus::noApplication;
    return result;
}

// Runs a job on the worker, after checking that the bus is on.
// The job gets the capture's deadline; a job that only starts after it (the
// worker was held up by an earlier one) does nothing.
template <typename T, typename Job>
QCoro::Task<AxResult<T>> runChecked(Job job, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    if (!co_await AtspiAccessibility::isEnabled()) {
        AxResult<T> off;
        off.status = AxStatus::disabled;
        co_return off;
    }
    auto guarded = [job, deadline]() mutable {
        if (deadline.hasExpired()) {
            AxResult<T> late;
            late.status = AxStatus::timedOut;
            return late;
        }
        AxResult<T> r = job(deadline);
        // A call into a hung application fails only when its time is up, and
        // some reads (the state set) fail silently: a miss at the deadline
        // is the application not answering.
        if (r.status != AxStatus::ok && r.status != AxStatus::protectedField && deadline.hasExpired())
            r.status = AxStatus::timedOut;
        return r;
    };
    // A job that stops at its deadline still finishes the call in flight
    // and hands over what it read: it gets a little longer than the
    // deadline before it counts as hung.
    constexpr qint64 finishGraceMs = 500;
    const auto left = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()) + finishGraceMs);
    std::optional<AxResult<T>> r = co_await AtspiWorker::instance().run<AxResult<T>>(guarded, left);
    if (!r) {
        AxResult<T> late;
        late.status = AxStatus::timedOut;
        co_return late;
    }
    co_return std::move(*r);
}

} // namespace

// The accessibility module: reads of other processes' trees through libatspi.
class AtspiReader : public AccessibilityReader {
public:
    using Interface = AccessibilityReader;
    QCoro::Task<AxResult<AxFocusedText>> focusedText(qint32 pid, std::chrono::milliseconds limit) override;
    QCoro::Task<AxResult<AxWindowSnapshot>> focusedWindow(qint32 pid, AxWalkLimits limits,
                                                          std::chrono::milliseconds limit,
                                                          AxWindowHint window) override;
    QCoro::Task<AxResult<QString>> focusedWindowTitle(qint32 pid, std::chrono::milliseconds limit,
                                                      AxWindowHint window) override;
    QCoro::Task<AxResult<std::vector<AxNode>>> searchFocusedWindow(qint32 pid, AxSearchLimits limits,
                                                                   std::function<bool(const AxNode&)> stopAt,
                                                                   std::chrono::milliseconds limit,
                                                                   AxWindowHint window) override;
    QCoro::Task<AxResult<AxDocumentSnapshot>> focusedDocument(qint32 pid, int maxNodes, int maxChars,
                                                              std::chrono::milliseconds limit,
                                                              AxWindowHint window) override;
    QCoro::Task<AxResult<QString>> focusedDocumentUrl(qint32 pid, std::chrono::milliseconds limit,
                                                      AxWindowHint window) override;
    QCoro::Task<AxResult<std::vector<AxWindowInfo>>> windows(qint32 pid, std::chrono::milliseconds limit) override;
    QCoro::Task<AxResult<qint32>> activeApplicationPid(std::chrono::milliseconds limit) override;
};

KELM_MODULE(accessibility, AtspiReader)

QCoro::Task<AxResult<AxFocusedText>> AtspiReader::focusedText(qint32 pid, std::chrono::milliseconds limit)
{
    co_return co_await runChecked<AxFocusedText>([pid](QDeadlineTimer d) { return focusedTextJob(pid, d); }, limit);
}

QCoro::Task<AxResult<AxWindowSnapshot>> AtspiReader::focusedWindow(qint32 pid, AxWalkLimits limits,
                                                                   std::chrono::milliseconds limit,
                                                                   AxWindowHint window)
{
    // Named before the await: GCC 12 may destroy a temporary that holds
    // non-trivial captures twice across a suspension.
    auto job = [pid, limits, window](QDeadlineTimer d) { return focusedWindowJob(pid, limits, window, d); };
    co_return co_await runChecked<AxWindowSnapshot>(job, limit);
}

QCoro::Task<AxResult<QString>> AtspiReader::focusedWindowTitle(qint32 pid, std::chrono::milliseconds limit,
                                                               AxWindowHint window)
{
    auto job = [pid, window](QDeadlineTimer d) { return windowTitleJob(pid, window, d); };
    co_return co_await runChecked<QString>(job, limit);
}

QCoro::Task<AxResult<std::vector<AxNode>>> AtspiReader::searchFocusedWindow(
    qint32 pid, AxSearchLimits limits, std::function<bool(const AxNode&)> stopAt, std::chrono::milliseconds limit,
    AxWindowHint window)
{
    auto job = [pid, limits, stopAt, window](QDeadlineTimer d) { return searchJob(pid, limits, stopAt, window, d); };
    co_return co_await runChecked<std::vector<AxNode>>(job, limit);
}

QCoro::Task<AxResult<AxDocumentSnapshot>> AtspiReader::focusedDocument(qint32 pid, int maxNodes, int maxChars,
                                                                       std::chrono::milliseconds limit,
                                                                       AxWindowHint window)
{
    auto job = [pid, maxNodes, maxChars, window](QDeadlineTimer d) {
        return documentJob(pid, maxNodes, maxChars, window, d);
    };
    co_return co_await runChecked<AxDocumentSnapshot>(job, limit);
}

QCoro::Task<AxResult<std::vector<AxWindowInfo>>> AtspiReader::windows(qint32 pid,
                                                                            std::chrono::milliseconds limit)
{
    co_return co_await runChecked<std::vector<AxWindowInfo>>([=](QDeadlineTimer d) { return windowsJob(pid, d); },
                                                             limit);
}

QCoro::Task<AxResult<qint32>> AtspiReader::activeApplicationPid(std::chrono::milliseconds limit)
{
    co_return co_await runChecked<qint32>([](QDeadlineTimer d) { return activeApplicationJob(d); }, limit);
}

QCoro::Task<AxResult<QString>> AtspiReader::focusedDocumentUrl(qint32 pid, std::chrono::milliseconds limit,
                                                               AxWindowHint window)
{
    auto job = [pid, window](QDeadlineTimer d) { return documentUrlJob(pid, window, d); };
    co_return co_await runChecked<QString>(job, limit);
}
