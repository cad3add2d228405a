#pragma once

// The clipboard way of reading a selection: the user's clipboard is saved,
// a synthetic Ctrl+C is sent to the application in front, the copied text is
// read and the clipboard is put back. Only used when the caller allows it.
#include "Core/Protocols/TextCapture.h"
#include "Features/TextCapture/ApplicationDirectory.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// Copies the selection of the window that has the keyboard focus and gives
// the copied text (nothing when nothing was copied), leaving the user's
// clipboard as it was. Throws TextCaptureError::clipboardError when the
// clipboard or the keys cannot be used.
using ClipboardCopier = std::function<QCoro::Task<std::optional<QString>>()>;

class ClipboardCapture : public TextCaptureStrategy {
public:
    explicit ClipboardCapture(ClipboardCopier copier = systemCopier(),
                              ApplicationDirectory directory = ApplicationDirectory::system());

    // Whether synthetic keys can be sent.
    bool isAvailable() const override;

    // Copies only when the process is the one in front: the keys go to the
    // focused window, which must belong to the source application. A
    // terminal gets no keys: its highlighted text is read instead.
    QCoro::Task<CapturedContext> captureSelectedText(std::optional<qint32> pid);
    QCoro::Task<CapturedContext> captureSelectedText() override { return captureSelectedText(std::nullopt); }

    // The desktop's clipboard and XTest keys.
    static ClipboardCopier systemCopier();

private:
    ClipboardCopier m_copier;
    ApplicationDirectory m_directory;
};
