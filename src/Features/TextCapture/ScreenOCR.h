#pragma once

// The text behind "{{ocr}}": the source application's front window, cut
// from a screen grab at the screen's full pixel resolution, read by
// Tesseract, one line per text line.
#include "Features/TextCapture/ApplicationDirectory.h"
#include "Features/TextCapture/CaptureLimits.h"
#include "Features/TextCapture/ScreenCaptureErrors.h"
#include "platform/capture/ScreenGrab.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class ScreenOCR {
public:
    // Recognition taking longer than `recognitionLimit` fails the capture.
    explicit ScreenOCR(ApplicationDirectory directory = ApplicationDirectory::system(),
                       std::chrono::milliseconds recognitionLimit = CaptureLimits::ocr);

    // Reads the window from `grab` (the one taken before the command bar was
    // shown); without one, grabs the screen now, with Kelm's own windows
    // painted out. Throws ScreenOCRError: noWindow when the process (or the
    // application in front) has no viewable window.
    QCoro::Task<QString> captureWindowText(std::optional<qint32> pid,
                                           std::shared_ptr<const ScreenGrab> grab = {}) const;

private:
    ApplicationDirectory m_directory;
    std::chrono::milliseconds m_recognitionLimit;
};
