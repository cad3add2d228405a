#pragma once

#include "Features/VoicePaste/VoicePasteOverlay.h"

#include <QQuickView>

#include <functional>

class QPropertyAnimation;
class QTimer;
class VoicePasteViewModel;

// The voice-paste pill on screen: a frameless window that never takes the
// keyboard focus (the application being dictated into keeps it), stays
// above other windows and shows on every desktop. While shown it polls the
// input level 24 times a second; it fades in over 0.15 s and out over 0.1 s.
class VoicePasteWindow : public QQuickView, public VoicePasteOverlay {
    Q_OBJECT
public:
    static constexpr int levelPollsPerSecond = 24;

    VoicePasteWindow(VoicePasteState state, std::function<float()> audioLevelProvider);
    ~VoicePasteWindow() override;

    void show() override;
    void hide() override;
    void updateContent(VoicePasteState state, const std::optional<QString>& errorMessage) override;

    VoicePasteViewModel* viewModel() const { return m_viewModel; }
    // Whether the level is being polled.
    bool isPollingLevel() const;
    // Runs one poll now (the timer's tick).
    void pollLevel();

private:
    void startLevelUpdates();

    VoicePasteViewModel* m_viewModel;
    std::function<float()> m_audioLevelProvider;
    QTimer* m_levelTimer;
    QPropertyAnimation* m_fade;
    bool m_hiding = false;
};
