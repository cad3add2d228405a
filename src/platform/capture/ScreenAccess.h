#pragma once

// Whether Kelm may read the screen: on X11 that is whether the server hands
// out the root window's pixels. It says no without an X11 display (a
// Wayland session, or none), where screenshots and OCR can't work.
namespace ScreenAccess {

// One 1×1 read of the root window. GUI thread only.
bool canReadScreen();

} // namespace ScreenAccess
