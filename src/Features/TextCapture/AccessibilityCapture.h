#pragma once

// The selection of the focused element of a process, read through the
// accessibility bus (AT-SPI2), with the application's name and desktop id.
#include "Core/Protocols/TextCapture.h"
#include "Features/TextCapture/ApplicationDirectory.h"

#include <QCoro/QCoroTask>

#include <optional>

class AccessibilityCapture : public TextCaptureStrategy {
public:
    explicit AccessibilityCapture(ApplicationDirectory directory = ApplicationDirectory::system());

    // Whether the accessibility bus is on.
    bool isAvailable() const override;

    // The process's focused element and its selection; without a pid, the
    // application in front. Throws TextCaptureError: accessibilityNotGranted
    // when the bus is off, noSelectedText when no focused element of that
    // process is found, captureTimeout when the application does not answer
    // in time. Only elements of that process are read; a password field
    // gives no selection.
    QCoro::Task<CapturedContext> captureSelectedText(std::optional<qint32> pid);
    QCoro::Task<CapturedContext> captureSelectedText() override { return captureSelectedText(std::nullopt); }

    // Turns the accessibility bus on (the permission "prompt" of this
    // desktop); callers check the state again themselves.
    static void requestPermission();

private:
    ApplicationDirectory m_directory;
};
