/*
 * Turns the state, message and input level it is given into what the pill shows, and works out the
 * pill's position and bar heights. State and message notify through contentChanged and the level
 * through audioLevelChanged, so a moving meter doesn't make the view read its texts again.
 */
#include "Features/VoicePaste/VoicePasteViewModel.h"

#include <algorithm>

namespace VoicePasteLayout {

// Example: a work area of 1920 × 1040 at (0, 0) puts the 276 × 48 pill at x = 822 and y = 1040 -
// 80 - 48 = 912.
QPoint panelOrigin(const QRect& workArea, const QSize& panel)
{
    const int x = workArea.x() + (workArea.width() - panel.width()) / 2;
    const int bottom = workArea.y() + workArea.height() - bottomMargin; // first row below the pill
    return {x, bottom - panel.height()};
}

std::array<double, 4> barHeights(double audioLevel)
{
    // NaN fails every comparison: it counts as silence.
    const double level = audioLevel > 1 ? 1.0 : (audioLevel >= 0.08 ? audioLevel : 0.08);
    // Example: level 0.5 gives 8.5, 10.6, 9.4 and 10 pixels. At level 1 the second bar's 1.1 is
    // cut to 1, so no bar passes 16.
    std::array<double, 4> heights{};
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = std::min(1.0, level * barFactors[i]) * 12 + 4;
    return heights;
}

} // namespace VoicePasteLayout

VoicePasteViewModel::VoicePasteViewModel(QObject* parent)
    : QObject(parent)
{
}

void VoicePasteViewModel::setState(VoicePasteState state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit contentChanged();
}

// An empty text is not the same as none: it still counts as a message and hides the meter.
void VoicePasteViewModel::setErrorMessage(const std::optional<QString>& message)
{
    if (message == m_errorMessage)
        return;
    m_errorMessage = message;
    emit contentChanged();
}

void VoicePasteViewModel::setAudioLevel(float level)
{
    if (level == m_audioLevel)
        return;
    m_audioLevel = level;
    emit audioLevelChanged();
}

VoicePasteViewModel::Content VoicePasteViewModel::content() const
{
    if (m_errorMessage)
        return Content::message;
    // Idle and pasting show the meter too, not only recording.
    return m_state == VoicePasteState::transcribing ? Content::spinner : Content::meter;
}

QString VoicePasteViewModel::contentName() const
{
    switch (content()) {
    case Content::message: return QStringLiteral("message");
    case Content::spinner: return QStringLiteral("spinner");
    case Content::meter: break;
    }
    return QStringLiteral("meter");
}

QString VoicePasteViewModel::statusText() const
{
    switch (content()) {
    // content() answers `message` only when one is set, so there is a value to read.
    case Content::message: return *m_errorMessage;
    case Content::spinner: return QStringLiteral("Transcribing...");
    case Content::meter: break;
    }
    return QStringLiteral("Listening...");
}

QList<qreal> VoicePasteViewModel::barHeightList() const
{
    const std::array<double, 4> heights = VoicePasteLayout::barHeights(m_audioLevel);
    return {heights.begin(), heights.end()};
}
