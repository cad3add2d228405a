#pragma once

#include "WaitUntil.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>

#include <memory>

namespace testsupport {

// A picture of what `window`'s content draws now, laid out as it is now; a
// null image when it could not be drawn in time. The content is drawn into a
// picture of its own size rather than read back from the window:
// QQuickWindow::grabWindow() reads the window's on-screen buffer, which after a
// resize keeps its old size until the window manager has resized the window
// and a frame has been drawn on screen after that, so such a grab can show the
// new layout cut at the old width, with whatever the buffer held beside it.
inline QImage grabContent(QQuickWindow& window, int timeoutMs = 10'000)
{
    const QSharedPointer<QQuickItemGrabResult> result = window.contentItem()->grabToImage();
    if (!result)
        return {};
    const auto ready = std::make_shared<bool>(false);
    QObject::connect(result.data(), &QQuickItemGrabResult::ready, result.data(), [ready] { *ready = true; });
    if (!waitUntil([&] { return *ready; }, timeoutMs))
        return {};
    return result->image();
}

} // namespace testsupport
