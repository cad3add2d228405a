#pragma once

// Sizes and display choice for screenshots and OCR images.
#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

namespace ScreenshotRules {

inline constexpr qint64 kPixelBudget = 1024000;
inline constexpr int kSideStep = 32;
inline constexpr qreal kDefaultScale = 2.0;
inline constexpr int kJpegQuality = 85; // compression factor 0.85

// Scaled under the pixel budget (when above it), each side then rounded to
// the nearest multiple of 32 (halves away from zero), at least 32.
QSize scaledSize(const QSize& pixels);

// The display whose frame holds the window's centre, else the one with the
// largest overlap (the earlier on a tie, so the first when none overlaps);
// none for an empty list.
std::optional<int> displayContainingWindow(const QRectF& window, const std::vector<QRectF>& displays);

// An OCR image is the window at the screen's full pixel resolution: its
// logical size (fractions dropped) times the screen's scale.
QSize ocrImageSize(const QSizeF& windowSize, qreal scale);

} // namespace ScreenshotRules
