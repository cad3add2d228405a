#include "platform/capture/ScreenGrab.h"

#include "platform/x11/DesktopApplications.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSysInfo>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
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

    QByteArray list = property(c, root, stacking, XCB_ATOM_WINDOW);
    bool bottomToTop = true;
    if (list.isEmpty()) {
        list = property(c, root, clientList, XCB_ATOM_WINDOW);
        bottomToTop = false;
    }
    const auto* ids = reinterpret_cast<const xcb_window_t*>(list.constData());
    const int count = int(list.size() / int(sizeof(xcb_window_t)));
    const qint32 ownPid = qint32(::getpid());
    QList<X11::Window> frontToBack;
    for (int k = 0; k < count; ++k)
        frontToBack << ids[bottomToTop ? count - 1 - k : k];
    // The owner as the X server knows it: toolkits such as Tk set no
    // _NET_WM_PID.
    const QList<qint64> pids = DesktopApplications::pidsForWindows(frontToBack);

    for (int k = 0; k < count; ++k) {
        const xcb_window_t w = frontToBack[k];
        ClientWindow info;
        info.id = w;
        info.pid = qint32(pids[k]);
        if (info.pid == ownPid)
            continue;
        info.title = DesktopApplications::windowTitle(w).value_or(QString());

        auto attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        if (attrs) {
            info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
        }
        info.frame = DesktopApplications::windowFrame(w).value_or(QRect());
        out.push_back(info);
    }
    return out;
}

// One screen's picture: a GetImage request on the root window, or (for
// screens the direct way can't read) Qt's own grab when collected.
struct PendingScreenGrab::Part {
    QPointer<QScreen> screen;
    QString name;
    QRect geometry;
    qreal devicePixelRatio = 1.0;
    bool primary = false;
    std::optional<xcb_get_image_cookie_t> cookie;
    bool opaque = false; // depth 24: the unused byte becomes alpha 0xff
};

// One of Kelm's shown windows. Where the server has it is asked for in the
// same request stream as the picture, so the answers describe the screen the
// picture shows: Qt's own idea of a window's place can lag far behind (under
// load it kept a new window at 0,0 for many seconds after the window manager
// had mapped it elsewhere).
struct PendingScreenGrab::OwnWindow {
    QRect qtFrame;       // where Qt has it, with its frame
    bool qtExposed = false;
    QMargins frameMargins;
    struct ServerAsk {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t size;
        xcb_translate_coordinates_cookie_t place;
    };
    std::optional<ServerAsk> server; // absent off X11 and on scaled windows
};

namespace {

// Whether the root window's pixels arrive as QImage::Format_RGB32 does them
// (32 bits a pixel, 0x00RRGGBB in host order), and whether the fourth byte
// is unused (depth 24).
std::optional<bool> rootPixelsAreRgb32(xcb_connection_t* c, const xcb_screen_t* screen)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const bool hostLittle = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != hostLittle)
        return std::nullopt;
    if (screen->root_depth != 24 && screen->root_depth != 32)
        return std::nullopt;
    bool thirtyTwoBits = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth)
            thirtyTwoBits = f.data->bits_per_pixel == 32;
    if (!thirtyTwoBits)
        return std::nullopt;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != screen->root_depth)
            continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual)
                continue;
            const bool rgb = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff
                             && (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR
                                 || v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
            if (!rgb)
                return std::nullopt;
            return screen->root_depth == 24;
        }
    }
    return std::nullopt;
}

void releaseReply(void* reply)
{
    std::free(reply);
}

} // namespace

PendingScreenGrab::PendingScreenGrab() = default;

PendingScreenGrab::~PendingScreenGrab()
{
    // A picture never collected is dropped as it arrives.
    xcb_connection_t* c = qtConnection();
    for (const Part& part : m_parts)
        if (part.cookie && c)
            xcb_discard_reply(c, part.cookie->sequence);
    for (const OwnWindow& own : m_ownWindows) {
        if (!own.server || !c)
            continue;
        xcb_discard_reply(c, own.server->attributes.sequence);
        xcb_discard_reply(c, own.server->size.sequence);
        xcb_discard_reply(c, own.server->place.sequence);
    }
}

std::unique_ptr<PendingScreenGrab> ScreenGrab::request()
{
    std::unique_ptr<PendingScreenGrab> pending(new PendingScreenGrab);
    pending->m_askedAt = QDateTime::currentDateTimeUtc();
    xcb_connection_t* c = qtConnection();
    const xcb_screen_t* root = nullptr;
    std::optional<bool> rgb32;
    if (c) {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        rgb32 = rootPixelsAreRgb32(c, root);
    }
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible() || !window->handle())
            continue;
        PendingScreenGrab::OwnWindow own;
        own.qtFrame = window->frameGeometry();
        own.qtExposed = window->isExposed();
        own.frameMargins = window->frameMargins();
        // The server's place is in device pixels: used as it is on unscaled
        // windows only.
        if (c && window->devicePixelRatio() == 1.0) {
            const auto id = xcb_window_t(window->winId());
            own.server = PendingScreenGrab::OwnWindow::ServerAsk{xcb_get_window_attributes(c, id),
                                                                 xcb_get_geometry(c, id),
                                                                 xcb_translate_coordinates(c, id, root->root, 0, 0)};
        }
        pending->m_ownWindows.push_back(own);
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : QGuiApplication::screens()) {
        PendingScreenGrab::Part part;
        part.screen = screen;
        part.name = screen->name();
        part.geometry = screen->geometry();
        part.devicePixelRatio = screen->devicePixelRatio();
        part.primary = screen == primary;
        // The direct way reads device pixels at the screen's logical place,
        // so it serves unscaled screens; Qt's grab does the others.
        const QRect g = part.geometry;
        if (rgb32 && part.devicePixelRatio == 1.0 && g.x() >= 0 && g.y() >= 0 && !g.isEmpty()
            && g.right() < root->width_in_pixels && g.bottom() < root->height_in_pixels) {
            part.cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root->root, int16_t(g.x()),
                                                  int16_t(g.y()), uint16_t(g.width()), uint16_t(g.height()), ~0u);
            part.opaque = *rgb32;
        }
        pending->m_parts.push_back(std::move(part));
    }
    if (c)
        xcb_flush(c);
    return pending;
}

std::shared_ptr<const ScreenGrab> PendingScreenGrab::take()
{
    auto grab = std::make_shared<ScreenGrab>();
    grab->takenAt = m_askedAt;
    xcb_connection_t* c = qtConnection();
    for (Part& part : m_parts) {
        ScreenImage shot;
        shot.name = part.name;
        shot.geometry = part.geometry;
        shot.devicePixelRatio = part.devicePixelRatio;
        shot.primary = part.primary;
        if (part.cookie && c) {
            xcb_generic_error_t* error = nullptr;
            xcb_get_image_reply_t* reply = xcb_get_image_reply(c, *part.cookie, &error);
            std::free(error);
            part.cookie.reset();
            const qsizetype bytesPerLine = qsizetype(part.geometry.width()) * 4;
            if (reply && qsizetype(xcb_get_image_data_length(reply)) >= bytesPerLine * part.geometry.height()) {
                // The image reads the reply's own buffer and frees it.
                QImage image(xcb_get_image_data(reply), part.geometry.width(), part.geometry.height(), bytesPerLine,
                             QImage::Format_RGB32, releaseReply, reply);
                reply = nullptr;
                if (part.opaque) {
                    // Lines are packed (32 bits a pixel): one run over all.
                    auto* pixel = reinterpret_cast<quint32*>(image.bits());
                    const qsizetype count = qsizetype(image.width()) * image.height();
                    for (qsizetype i = 0; i < count; ++i)
                        pixel[i] |= 0xff000000u;
                }
                shot.image = std::move(image);
            }
            std::free(reply);
        }
        if (shot.image.isNull() && part.screen)
            shot.image = part.screen->grabWindow(0).toImage();
        grab->screens.push_back(std::move(shot));
    }
    m_parts.clear();

    // Paint out any Kelm window that was on screen when the picture was
    // asked for.
    std::vector<QRect> ownFrames;
    for (OwnWindow& own : m_ownWindows) {
        if (!own.server || !c) {
            if (own.qtExposed)
                ownFrames.push_back(own.qtFrame);
            continue;
        }
        auto* attributes = xcb_get_window_attributes_reply(c, own.server->attributes, nullptr);
        auto* size = xcb_get_geometry_reply(c, own.server->size, nullptr);
        auto* place = xcb_translate_coordinates_reply(c, own.server->place, nullptr);
        if (attributes && size && place && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            ownFrames.push_back(QRect(place->dst_x, place->dst_y, size->width, size->height).marginsAdded(own.frameMargins));
        std::free(attributes);
        std::free(size);
        std::free(place);
    }
    m_ownWindows.clear();
    for (const QRect& frame : ownFrames) {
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

std::shared_ptr<const ScreenGrab> ScreenGrab::take()
{
    return request()->take();
}

const ClientWindow* ScreenGrab::windowOf(qint32 pid) const
{
    for (const ClientWindow& w : windows)
        if (w.pid == pid && w.viewable && !w.frame.isEmpty())
            return &w;
    return nullptr;
}
