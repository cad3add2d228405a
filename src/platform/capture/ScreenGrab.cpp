#include "platform/capture/ScreenGrab.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <unistd.h>

namespace {

xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto cookie = xcb_intern_atom(c, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!r)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    free(r);
    return a;
}

QByteArray property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t maxLongs = 4096)
{
    auto cookie = xcb_get_property(c, 0, w, prop, type, 0, maxLongs);
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
    if (!r)
        return {};
    QByteArray out(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return out;
}

} // namespace

std::vector<ClientWindow> X11Windows::clientWindows()
{
    std::vector<ClientWindow> out;
    xcb_connection_t* c = qtConnection();
    if (!c)
        return out;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    if (!it.rem)
        return out;
    const xcb_window_t root = it.data->root;

    const xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t wmPid = atom(c, "_NET_WM_PID");
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");

    QByteArray list = property(c, root, stacking, XCB_ATOM_WINDOW);
    bool bottomToTop = true;
    if (list.isEmpty()) {
        list = property(c, root, clientList, XCB_ATOM_WINDOW);
        bottomToTop = false;
    }
    const auto* ids = reinterpret_cast<const xcb_window_t*>(list.constData());
    const int count = int(list.size() / int(sizeof(xcb_window_t)));
    const qint32 ownPid = qint32(::getpid());

    for (int k = 0; k < count; ++k) {
        const xcb_window_t w = ids[bottomToTop ? count - 1 - k : k];
        ClientWindow info;
        info.id = w;
        const QByteArray pid = property(c, w, wmPid, XCB_ATOM_CARDINAL, 1);
        if (pid.size() >= 4)
            info.pid = qint32(*reinterpret_cast<const uint32_t*>(pid.constData()));
        if (info.pid == ownPid)
            continue;
        QByteArray title = property(c, w, netName, utf8);
        if (title.isEmpty())
            title = property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        info.title = QString::fromUtf8(title);

        auto attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        if (attrs) {
            info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
        }
        auto geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        if (geo) {
            auto tr = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
            if (tr) {
                info.frame = QRect(tr->dst_x, tr->dst_y, geo->width, geo->height);
                free(tr);
            }
            free(geo);
        }
        out.push_back(info);
    }
    return out;
}

std::shared_ptr<const ScreenGrab> ScreenGrab::take()
{
    auto grab = std::make_shared<ScreenGrab>();
    grab->takenAt = QDateTime::currentDateTimeUtc();
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : screens) {
        ScreenImage shot;
        shot.name = screen->name();
        shot.geometry = screen->geometry();
        shot.devicePixelRatio = screen->devicePixelRatio();
        shot.primary = screen == primary;
        shot.image = screen->grabWindow(0).toImage();
        grab->screens.push_back(std::move(shot));
    }

    // Paint out any Kelm window that is already visible.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible() || !window->isExposed())
            continue;
        const QRect frame = window->frameGeometry();
        bool masked = false;
        for (ScreenImage& shot : grab->screens) {
            const QRect hit = frame.intersected(shot.geometry);
            if (hit.isEmpty() || shot.image.isNull())
                continue;
            const qreal dpr = shot.devicePixelRatio;
            const QRectF local((hit.x() - shot.geometry.x()) * dpr, (hit.y() - shot.geometry.y()) * dpr,
                               hit.width() * dpr, hit.height() * dpr);
            QPainter painter(&shot.image);
            painter.fillRect(local, Qt::black);
            masked = true;
        }
        if (masked)
            ++grab->maskedOwnWindows;
    }

    grab->windows = X11Windows::clientWindows();
    return grab;
}
