#pragma once

// A picture of every screen and the list of client windows, taken together
// on the GUI thread (X11 grab of the root window, QScreen::grabWindow(0)).
//
// Kelm's own windows never appear in a grab: callers take it before a Kelm
// window is mapped (the command bar takes it before it shows itself), and
// any Kelm window that is visible anyway is painted out, so a later grab
// cannot leak the bar into a screenshot or into OCR.
#include <QDateTime>
#include <QImage>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct ScreenImage {
    QString name;
    QRect geometry;            // logical coordinates on the virtual desktop
    qreal devicePixelRatio = 1.0;
    bool primary = false;
    QImage image;              // device pixels, geometry × devicePixelRatio
};

struct ClientWindow {
    quint32 id = 0;
    qint32 pid = 0;            // the owning process (X-Resource, else _NET_WM_PID); 0 when unknown
    QRect frame;               // client area in root coordinates
    QString title;
    bool viewable = false;
};

class PendingScreenGrab;

struct ScreenGrab {
    std::vector<ScreenImage> screens;
    // Client windows of other processes, front to back; Kelm's own are left
    // out.
    std::vector<ClientWindow> windows;
    // How many visible Kelm windows were painted out of the images.
    int maskedOwnWindows = 0;
    QDateTime takenAt;

    // Grabs every screen and lists the windows now. GUI thread only.
    static std::shared_ptr<const ScreenGrab> take();

    // The front-most shown window of the process `pid` in `windows`, or
    // none. A plain lookup in the list taken with the picture.
    const ClientWindow* windowOf(qint32 pid) const;

    // Asks the X server for the picture now and leaves the wait to
    // PendingScreenGrab::take(). The server answers a program's requests in
    // order, so the picture is of the screen before any later request of
    // this program, a window's map included: a caller can build its window
    // while the picture is taken and sent, then collect it before mapping.
    // GUI thread only.
    static std::unique_ptr<PendingScreenGrab> request();
};

class PendingScreenGrab {
public:
    ~PendingScreenGrab();
    PendingScreenGrab(const PendingScreenGrab&) = delete;
    PendingScreenGrab& operator=(const PendingScreenGrab&) = delete;

    // Waits for the picture; the windows are listed now. Once only.
    std::shared_ptr<const ScreenGrab> take();

private:
    friend struct ScreenGrab;
    PendingScreenGrab();

    struct Part;
    std::vector<Part> m_parts;
    // Kelm's windows shown when the picture was asked for.
    struct OwnWindow;
    std::vector<OwnWindow> m_ownWindows;
    QDateTime m_askedAt;
};

namespace X11Windows {
// The managed client windows (EWMH _NET_CLIENT_LIST_STACKING), front to back,
// with their process ids, client frames and titles. Empty off X11.
std::vector<ClientWindow> clientWindows();
} // namespace X11Windows
