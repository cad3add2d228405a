#pragma once

#include "Features/VoicePaste/VoicePasteOverlay.h"

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <array>
#include <optional>

namespace VoicePasteLayout {

// The pill's size.
constexpr int panelWidth = 276;
constexpr int panelHeight = 48;
constexpr int cornerRadius = 24;
// Its bottom edge stays this far above the bottom of the work area.
constexpr int bottomMargin = 80;

// Centred on the work area (the screen without panels and docks), its
// bottom edge `bottomMargin` above the work area's bottom.
QPoint panelOrigin(const QRect& workArea, const QSize& panel = {panelWidth, panelHeight});

// The level meter: four bars, each min(1, level × factor) × 12 + 4 pixels
// high, with the level held between 0.08 and 1 so that silence still shows
// short bars.
constexpr std::array<double, 4> barFactors{0.75, 1.1, 0.9, 1.0};
std::array<double, 4> barHeights(double audioLevel);

} // namespace VoicePasteLayout

// What the voice-paste pill shows: the level meter with "Listening...", a
// spinner with "Transcribing...", or a message with a warning symbol.
class VoicePasteViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString contentName READ contentName NOTIFY contentChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY contentChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY contentChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(QList<qreal> barHeights READ barHeightList NOTIFY audioLevelChanged)

public:
    enum class Content { meter, spinner, message };
    Q_ENUM(Content)

    explicit VoicePasteViewModel(QObject* parent = nullptr);

    VoicePasteState state() const { return m_state; }
    void setState(VoicePasteState state);
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString>& message);
    float audioLevel() const { return m_audioLevel; }
    // Notifies only when the level changed.
    void setAudioLevel(float level);

    // A message whatever the state; else the spinner while transcribing;
    // else the meter.
    Content content() const;
    // "meter", "spinner" or "message", for the view.
    QString contentName() const;
    // "Listening...", "Transcribing..." or the message.
    QString statusText() const;
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QList<qreal> barHeightList() const;

signals:
    void contentChanged();
    void audioLevelChanged();

private:
    VoicePasteState m_state = VoicePasteState::idle;
    std::optional<QString> m_errorMessage;
    float m_audioLevel = 0;
};
