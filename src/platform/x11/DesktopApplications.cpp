/*
 * Turns X11 window ids into applications: which process owns a window, what to call it, whether it
 * is a terminal, and how to bring it to the front. The centre is forWindow(), which gathers pid,
 * title, WM_CLASS and a toolkit's own id, then has identify() choose the name through
 * DesktopEntryIndex. frontmost() and running() find windows and hand them to it, while activation
 * works from the window list and pids alone. Window facts are asked of the X server afresh on each
 * call. A window can vanish between two requests, so missing replies turn into 0, an empty value
 * or nothing.
 */
#include "platform/x11/DesktopApplications.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/x11/DesktopEntries.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace DesktopApplications {

namespace {

const FeatureLogger xLog(QStringLiteral("AppContext"));

QList<X11::Window> windowList(X11::Atom property)
{
    // The property is an array of 32-bit ids, hence the division by 4 below: 12 bytes give 3
    // windows, and an absent or empty property gives an empty list, which callers take as the cue
    // to try another property.
    const QByteArray data = X11::rawProperty(X11::rootWindow(), property, XCB_ATOM_WINDOW, 1 << 20);
    QList<X11::Window> windows;
    const auto* ids = reinterpret_cast<const uint32_t*>(data.constData());
    for (qsizetype i = 0; i < data.size() / 4; ++i)
        windows << ids[i];
    return windows;
}

// Looks for the atom in the list of hints the window manager publishes on the root window. Callers
// use the answer to choose between the EWMH way and plain X11 requests.
bool supportsEwmh(const char* atomName)
{
    const X11::Atom wanted = X11::atom(atomName);
    const QByteArray data = X11::rawProperty(X11::rootWindow(), X11::atom("_NET_SUPPORTED"), XCB_ATOM_ATOM,
                                             1 << 16);
    const auto* atoms = reinterpret_cast<const uint32_t*>(data.constData());
    for (qsizetype i = 0; i < data.size() / 4; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

// The text of a text property: UTF8_STRING as UTF-8; STRING (Latin-1) and
// COMPOUND_TEXT (ISO 2022 escapes between character sets, what Xt programs
// such as xterm write for titles beyond Latin-1) through Xlib's conversion.
QString textPropertyText(const X11::Property& property)
{
    if (property.type == X11::atom("UTF8_STRING"))
        return QString::fromUtf8(property.value);
    // Xlib's converter needs a Display and 8-bit data. Without either, or when the conversion
    // fails with a negative code, the bytes are read as Latin-1 at the end, so some text comes
    // back in every case.
    if (Display* display = X11::display(); display && property.format == 8) {
        XTextProperty text;
        // XTextProperty has a non-const value pointer, hence the casts. It points into the
        // property's own buffer, which must outlive the conversion call.
        text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(property.value.constData()));
        text.encoding = property.type;
        text.format = 8;
        text.nitems = static_cast<unsigned long>(property.value.size());
        char** list = nullptr;
        int count = 0;
        // A positive answer counts characters that had no UTF-8 form (each
        // replaced): the rest still reads.
        if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
            QStringList parts;
            for (int i = 0; i < count; ++i)
                parts << QString::fromUtf8(list[i]);
            // The list belongs to Xlib and needs its own free function; the parts were copied into
            // QStrings before this.
            XFreeStringList(list);
            return parts.join(QLatin1Char(' '));
        }
    }
    return QString::fromLatin1(property.value);
}

// Returns the pair (instance, class). The property holds both as NUL-terminated strings:
// "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty third part that is ignored. Without
// the property both are empty.
std::pair<QString, QString> wmClass(X11::Window window)
{
    const QByteArray data = X11::rawProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
    const QList<QByteArray> parts = data.split('\0');
    const QString instance = parts.size() > 0 ? QString::fromLocal8Bit(parts.at(0)) : QString();
    const QString klass = parts.size() > 1 ? QString::fromLocal8Bit(parts.at(1)) : QString();
    return {instance, klass};
}

std::optional<QString> titleOf(X11::Window window)
{
    const std::optional<X11::Property> utf8 = X11::anyProperty(window, X11::atom("_NET_WM_NAME"));
    // A _NET_WM_NAME that is empty or of another type does not end the search: WM_NAME may still
    // hold a usable title.
    if (utf8 && !utf8->value.isEmpty() && utf8->type == X11::atom("UTF8_STRING"))
        return QString::fromUtf8(utf8->value);
    const std::optional<X11::Property> legacy = X11::anyProperty(window, XCB_ATOM_WM_NAME);
    if (legacy && !legacy->value.isEmpty())
        return textPropertyText(*legacy);
    // A property that is there but empty is an empty title; none is no title.
    if (!utf8 && !legacy)
        return std::nullopt;
    // Has a value, though an empty one, so callers can tell an untitled window from one without
    // title properties.
    return QString();
}

bool hasState(X11::Window window, const char* stateName)
{
    // _NET_WM_STATE lists only the states that are on, so finding the atom means set, and a
    // missing property means not set.
    const X11::Atom wanted = X11::atom(stateName);
    const QByteArray data = X11::rawProperty(window, X11::atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 1024);
    const auto* atoms = reinterpret_cast<const uint32_t*>(data.constData());
    for (qsizetype i = 0; i < data.size() / 4; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

// The top-level client window that contains `window`: itself when it carries
// WM_STATE, else the nearest ancestor that does, else the child of the root
// on its way up.
X11::Window clientWindowFor(X11::Window window)
{
    xcb_connection_t* conn = X11::connection();
    const X11::Window root = X11::rootWindow();
    const X11::Atom wmState = X11::atom("WM_STATE");
    X11::Window current = window;
    X11::Window topLevel = 0;
    while (current && current != root) {
        // Any type is accepted, because only the presence of WM_STATE matters here, not its
        // content.
        if (!X11::rawProperty(current, wmState, XCB_ATOM_ANY, 8).isEmpty())
            return current;
        // One round trip for each level of the tree. A null reply means the window went away
        // meanwhile; the walk then ends with 0, since topLevel is set only on the last step below
        // the root.
        auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, current), nullptr);
        if (!tree)
            break;
        // Copied out before the reply is freed, as the parent is needed after that.
        const X11::Window parent = tree->parent;
        std::free(tree);
        if (parent == root)
            topLevel = current;
        current = parent;
    }
    return topLevel;
}

} // namespace

// Result i belongs to windows[i], and 0 stands for unknown. The list starts as all zeros, so a
// window whose queries fail needs no handling of its own, and without a connection the zeros are
// returned as they are.
QList<qint64> pidsForWindows(const QList<X11::Window>& windows)
{
    QList<qint64> pids(windows.size(), 0);
    xcb_connection_t* conn = X11::connection();
    if (!conn || windows.isEmpty())
        return pids;
    // Asked once per process and remembered. Client ids came with version 1.2 of the extension, so
    // 1.1 is refused while 1.2 and 2.0 pass. The extension data belongs to the connection and must
    // not be freed, unlike the version reply.
    static const bool hasXRes = [conn] {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_res_id);
        if (!ext || !ext->present)
            return false;
        auto* version = xcb_res_query_version_reply(conn, xcb_res_query_version(conn, 1, 2), nullptr);
        const bool ok = version && (version->server_major > 1
                                    || (version->server_major == 1 && version->server_minor >= 2));
        std::free(version);
        return ok;
    }();
    if (hasXRes) {
        // Every question first, then every answer: one wait for the lot.
        QList<xcb_res_query_client_ids_cookie_t> cookies;
        cookies.reserve(windows.size());
        for (X11::Window window : windows) {
            // The X-Resource extension accepts any resource id here and answers for the client
            // that created it, so a window id is enough.
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cookies << xcb_res_query_client_ids(conn, 1, &spec);
        }
        for (qsizetype i = 0; i < windows.size(); ++i) {
            // Waits for the answer to request i. Cookies are in the order of the windows, and the
            // loop goes on after a null reply so that each remaining answer is still collected.
            auto* reply = xcb_res_query_client_ids_reply(conn, cookies[i], nullptr);
            if (!reply)
                continue;
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
                // The length check keeps the read below from touching a pid value that the answer
                // does not carry.
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)
                    && xcb_res_client_id_value_value_length(it.data) >= 1) {
                    pids[i] = *xcb_res_client_id_value_value(it.data);
                    break;
                }
            }
            std::free(reply);
        }
    }
    // Fallback for windows the extension gave no pid for: the property that the client set itself,
    // or 0 without it.
    for (qsizetype i = 0; i < windows.size(); ++i)
        if (pids[i] <= 0)
            pids[i] = X11::cardinalProperty(windows[i], X11::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
    return pids;
}

qint64 pidForWindow(X11::Window window)
{
    if (!window)
        return 0;
    // The one-window list gives a list of exactly one pid, even on failure, so constFirst() has an
    // element to return.
    return pidsForWindows({window}).constFirst();
}

QString processName(qint64 pid)
{
    if (pid <= 0)
        return {};
    // The kernel ends this file with a newline, which trimmed() removes, and cuts the name to 15
    // characters, so a long program name comes back shortened.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.readAll()).trimmed();
}

namespace {

// Terminals that often run without a desktop file of their own (WM_CLASS
// class or instance, lower case).
bool isKnownTerminalClass(const QString& name)
{
    // Entries must be lower case, because the name is lowered before the lookup: "XTerm" is found
    // as "xterm".
    static const QStringList known = {
        QStringLiteral("xterm"),          QStringLiteral("uxterm"),        QStringLiteral("urxvt"),
        QStringLiteral("rxvt"),           QStringLiteral("st"),            QStringLiteral("st-256color"),
        QStringLiteral("alacritty"),      QStringLiteral("kitty"),         QStringLiteral("konsole"),
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("terminator"),    QStringLiteral("tilix"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"),  QStringLiteral("lxterminal"),
        QStringLiteral("mate-terminal"),  QStringLiteral("qterminal"),     QStringLiteral("sakura"),
        QStringLiteral("terminology"),    QStringLiteral("eterm"),         QStringLiteral("aterm"),
        QStringLiteral("kgx"),            QStringLiteral("tilda"),         QStringLiteral("guake"),
        QStringLiteral("yakuake"),        QStringLiteral("cool-retro-term"),
    };
    return known.contains(name.toLower());
}

} // namespace

// Tries the id given by the toolkit first, then WM_CLASS, and settles for the bare WM_CLASS when
// no desktop entry fits. The pid serves only for the last resort, the process name.
Identity identify(const QString& wmInstance, const QString& wmClass, qint64 pid, const QString& applicationIdHint)
{
    DesktopEntryIndex& index = DesktopEntryIndex::shared();
    std::optional<DesktopEntry> entry;
    if (!applicationIdHint.isEmpty())
        entry = index.byId(applicationIdHint);
    // Also reached when a hint was given but names no indexed entry, so an unknown hint costs
    // nothing.
    if (!entry)
        entry = index.forWMClass(wmInstance, wmClass);
    Identity identity;
    identity.isTerminal = isKnownTerminalClass(wmClass) || isKnownTerminalClass(wmInstance);
    if (entry) {
        identity.name = entry->name;
        identity.desktopId = entry->id;
        // Either source is enough: a listed WM_CLASS stays a terminal even if its desktop file
        // lacks the category.
        identity.isTerminal = identity.isTerminal || entry->categories.contains(QLatin1String("TerminalEmulator"));
        return identity;
    }
    // Without an entry, instance "foo" and class "Foo" give the id "foo" and the name "Foo". With
    // both empty the id stays empty and the name comes from the process.
    const QString klass = !wmClass.isEmpty() ? wmClass : wmInstance;
    identity.desktopId = klass.toLower();
    identity.name = !klass.isEmpty() ? klass : processName(pid);
    return identity;
}

std::optional<QString> windowTitle(X11::Window window)
{
    return X11::isAvailable() ? titleOf(window) : std::nullopt;
}

std::optional<QRect> windowFrame(X11::Window window)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || !window)
        return std::nullopt;
    // Both requests go out before either reply is awaited, so this costs one wait instead of two.
    const auto sizeCookie = xcb_get_geometry(conn, window);
    // The position in the geometry reply is relative to the parent, often the window manager's
    // frame. Translating the window's own (0, 0) gives root coordinates whatever the nesting.
    const auto placeCookie = xcb_translate_coordinates(conn, window, X11::rootWindow(), 0, 0);
    auto* size = xcb_get_geometry_reply(conn, sizeCookie, nullptr);
    auto* place = xcb_translate_coordinates_reply(conn, placeCookie, nullptr);
    std::optional<QRect> frame;
    if (size && place)
        frame = QRect(place->dst_x, place->dst_y, size->width, size->height);
    // free() accepts null, so one failed reply needs no branch.
    std::free(size);
    std::free(place);
    return frame;
}

std::optional<DesktopApplication> forWindow(X11::Window window)
{
    if (!X11::isAvailable() || !window || !X11::windowExists(window))
        return std::nullopt;
    DesktopApplication app;
    app.window = window;
    app.pid = pidForWindow(window);
    // An unknown pid is 0 and must not count as this process, hence the check before the
    // comparison.
    app.isSelf = app.pid > 0 && app.pid == QCoreApplication::applicationPid();
    app.windowTitle = titleOf(window);
    const auto [instance, klass] = wmClass(window);
    // Toolkits that know their desktop file publish its id.
    QString hint = QString::fromUtf8(X11::rawProperty(window, X11::atom("_GTK_APPLICATION_ID"),
                                                      X11::atom("UTF8_STRING"), 1024));
    if (hint.isEmpty())
        hint = QString::fromUtf8(X11::rawProperty(window, X11::atom("_KDE_NET_WM_DESKTOP_FILE"),
                                                  X11::atom("UTF8_STRING"), 1024));
    const Identity identity = identify(instance, klass, app.pid, hint);
    app.name = identity.name;
    app.desktopId = identity.desktopId;
    app.isTerminal = identity.isTerminal;
    return app;
}

std::optional<DesktopApplication> frontmost()
{
    xcb_connection_t* conn = X11::connection();
    if (!conn)
        return std::nullopt;
    const X11::Window root = X11::rootWindow();
    X11::Window window = 0;
    if (supportsEwmh("_NET_ACTIVE_WINDOW")) {
        // Once the window manager supports the property, its value is final: 0 means that no
        // window is active, and the input focus is not consulted.
        window = X11::cardinalProperty(root, X11::atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).value_or(0);
    } else {
        auto* focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
        if (focus) {
            // The focus can be "none" or "pointer root", which are constants and not windows, or
            // the root itself; none of them leads to an application. A real focus window is often
            // a child, so its top-level window is looked up.
            if (focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus->focus != root)
                window = clientWindowFor(focus->focus);
            std::free(focus);
        }
    }
    if (!window)
        return std::nullopt;
    return forWindow(window);
}

QList<DesktopApplication> running()
{
    QList<DesktopApplication> apps;
    if (!X11::isAvailable())
        return apps;
    QList<X11::Window> windows = windowList(X11::atom("_NET_CLIENT_LIST_STACKING"));
    if (windows.isEmpty())
        windows = windowList(X11::atom("_NET_CLIENT_LIST"));
    QList<qint64> seen;
    // The stacking list runs from bottom to top, so going backwards meets a process's top-most
    // window first, and that one represents it.
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        // Skipped before the pid is noted, so a process whose top window is a panel or popup can
        // still appear through a lower, ordinary window.
        if (hasState(*it, "_NET_WM_STATE_SKIP_TASKBAR"))
            continue;
        auto app = forWindow(*it);
        if (!app)
            continue;
        // Windows of unknown process can't be told apart by pid, so each of them gets its own
        // entry.
        if (app->pid > 0) {
            if (seen.contains(app->pid))
                continue;
            seen << app->pid;
        }
        apps << *app;
    }
    return apps;
}

bool activateWindow(X11::Window window, X11::Timestamp timestamp)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || !window)
        return false;
    const X11::Window root = X11::rootWindow();
    // Window managers and the server compare this time with the latest user action or focus change
    // and may ignore an old one, so 0 is replaced by the server's current time.
    if (timestamp == 0)
        timestamp = X11::serverTime();
    xcb_void_cookie_t cookie;
    if (supportsEwmh("_NET_ACTIVE_WINDOW")) {
        const X11::Window current =
            X11::cardinalProperty(root, X11::atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).value_or(0);
        // Zero-initialised, so the data fields not set below are sent as 0.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = X11::atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2; // source indication: a pager, i.e. the user's own request
        event.data.data32[1] = timestamp;
        event.data.data32[2] = current;
        // Sent to the root with the substructure masks, which is where a window manager listens
        // for such requests.
        cookie = xcb_send_event_checked(conn, 0, root,
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&event));
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        // Raising comes first and its result is not awaited; the return value depends on the focus
        // request alone.
        xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        cookie = xcb_set_input_focus_checked(conn, XCB_INPUT_FOCUS_PARENT, window, timestamp);
    }
    // Waits until the server has processed the request. Null means it was accepted; with a window
    // manager that says nothing yet about whether the window was activated.
    xcb_generic_error_t* error = xcb_request_check(conn, cookie);
    if (error) {
        xLog.warning([&] {
            return QStringLiteral("Window activation failed window=0x%1 error=%2")
                .arg(window, 0, 16)
                .arg(error->error_code);
        });
        std::free(error);
        return false;
    }
    return true;
}

bool activateApplication(qint64 pid, X11::Timestamp timestamp)
{
    if (pid <= 0 || !X11::isAvailable())
        return false;
    QList<X11::Window> windows = windowList(X11::atom("_NET_CLIENT_LIST_STACKING"));
    if (windows.isEmpty())
        windows = windowList(X11::atom("_NET_CLIENT_LIST"));
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        // Top-most match first. The result of that one attempt is returned, and lower windows of
        // the process are not tried after a failure.
        if (pidForWindow(*it) == pid && !hasState(*it, "_NET_WM_STATE_SKIP_TASKBAR"))
            return activateWindow(*it, timestamp);
    }
    return false;
}

} // namespace DesktopApplications
