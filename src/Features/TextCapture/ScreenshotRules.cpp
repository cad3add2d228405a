/*
 * Does the plain arithmetic behind screenshots: target sizes for scaling and OCR, and the choice
 * of a display for a window. The functions keep no state and can be called in any order.
 */
#include "Features/TextCapture/ScreenshotRules.h"

#include <cmath>

namespace ScreenshotRules {

namespace {

int roundToStep(double side)
{
    // 1000 / 32 is 31.25, so 31 steps and 992; a side under 16 rounds to no steps and is raised to
    // 32.
    const double steps = std::round(side / kSideStep); // halves away from zero
    return std::max(kSideStep, int(steps) * kSideStep);
}

} // namespace

QSize scaledSize(const QSize& pixels)
{
    double w = pixels.width();
    double h = pixels.height();
    if (w * h > double(kPixelBudget)) {
        // The root spreads the reduction over both sides: 1920 × 1080 becomes about 1349 × 759,
        // then 1344 × 768. Rounding comes last, so the result can end slightly above the budget.
        const double s = std::sqrt(double(kPixelBudget) / (w * h));
        w *= s;
        h *= s;
    }
    return QSize(roundToStep(w), roundToStep(h));
}

std::optional<int> displayContainingWindow(const QRectF& window, const std::vector<QRectF>& displays)
{
    if (displays.empty())
        return std::nullopt;
    const QPointF centre = window.center();
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const QRectF& d = displays[i];
        // Half-open frame, as a point-in-rectangle test on real coordinates.
        if (centre.x() >= d.left() && centre.x() < d.left() + d.width() && centre.y() >= d.top()
            && centre.y() < d.top() + d.height())
            return int(i);
    }
    int best = 0;
    // Starting below zero lets the first display win even with no overlap; the strict comparison
    // keeps the earlier one on a tie.
    double bestArea = -1;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        QRectF overlap = window.intersected(displays[i]);
        double area = 0;
        if (!overlap.isEmpty()) {
            const double left = std::floor(overlap.left()), top = std::floor(overlap.top());
            const double right = std::ceil(overlap.right()), bottom = std::ceil(overlap.bottom());
            area = (right - left) * (bottom - top);
        }
        if (area > bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    return best;
}

QSize ocrImageSize(const QSizeF& windowSize, qreal scale)
{
    // The size is floored before scaling too: 100.7 at scale 1.5 gives 150, not 151.
    return QSize(int(std::floor(std::floor(windowSize.width()) * scale)),
                 int(std::floor(std::floor(windowSize.height()) * scale)));
}

} // namespace ScreenshotRules
