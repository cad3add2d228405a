#pragma once

// A JPEG of the whole screen that shows the source application's window,
// scaled to about one megapixel (sides multiples of 32), Kelm's own windows
// left out.
#include "Features/TextCapture/ApplicationDirectory.h"
#include "Features/TextCapture/ScreenCaptureErrors.h"
#include "platform/capture/ScreenGrab.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class ScreenshotCapture {
public:
    explicit ScreenshotCapture(ApplicationDirectory directory = ApplicationDirectory::system());

    // Uses `grab` (taken before the command bar was shown); without one,
    // grabs now with Kelm's own windows painted out. The screen is the one
    // that holds the process's front window, else the primary screen, else
    // the first. Throws ScreenshotError::noWindow when there is no screen.
    // The empty byte string when JPEG encoding fails.
    QCoro::Task<QByteArray> capture(std::optional<qint32> pid, std::shared_ptr<const ScreenGrab> grab = {}) const;

    // Scales to the pixel budget and encodes as JPEG (quality 85). Blocking.
    static QByteArray encode(const QImage& image, QSize* scaledSize = nullptr);

private:
    ApplicationDirectory m_directory;
};
