#pragma once

#include "WaitUntil.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>

#include <memory>

namespace testsupport {

// A picture of what `window`'s content draws, once the content is laid out
// at the window's size; a null image when that or the drawing did not come in
// time. Qt reports a window's new size as soon as it asks for it, and the
// content takes it once the window manager has resized the window. The
// content is drawn into a picture of its own size rather than read back from
// the window: QQuickWindow::grabWindow() reads the window's on-screen buffer,
// which after a resize keeps its old size until a frame has been drawn on
// screen at the new one, so such a grab can show the new layout cut at the old
// width, with whatever the buffer held beside it.
inline QImage grabContent(QQuickWindow& window, int timeoutMs = 10'000)
{
    if (!waitUntil([&] { return window.contentItem()->size() == QSizeF(window.size()); }, timeoutMs))
        return {};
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
