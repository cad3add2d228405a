#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Where a voice paste stands.
enum class VoicePasteState { idle, recording, transcribing, pasting };

// The small floating pill that shows a voice paste's progress ("Listening..."
// with the input level, "Transcribing...", or a message). It never takes the
// keyboard focus, so the application being dictated into stays in front.
class VoicePasteOverlay {
public:
    virtual ~VoicePasteOverlay() = default;

    // Places the pill, starts following the input level, fades it in.
    virtual void show() = 0;
    // Stops following the level and fades the pill out.
    virtual void hide() = 0;
    // What the pill shows: a message, when given, whatever the state.
    virtual void updateContent(VoicePasteState state, const std::optional<QString>& errorMessage) = 0;
};

// Makes the overlay for a state; `audioLevel` gives the input level (0 to 1)
// while recording.
using VoicePasteOverlayFactory =
    std::function<std::unique_ptr<VoicePasteOverlay>(VoicePasteState state, std::function<float()> audioLevel)>;
