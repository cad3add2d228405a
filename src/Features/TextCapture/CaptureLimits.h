#pragma once

// How long each capture may take. A source application that does not answer
// in time yields missing context (logged), never a blocked command bar.
#include <chrono>

namespace CaptureLimits {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds selection = 1500ms;
inline constexpr std::chrono::milliseconds windowText = 3000ms;
inline constexpr std::chrono::milliseconds windowTitle = 1000ms;
inline constexpr std::chrono::milliseconds addressSearch = 2000ms;
inline constexpr std::chrono::milliseconds pageText = 5000ms;
inline constexpr std::chrono::milliseconds ocr = 10000ms;
inline constexpr std::chrono::milliseconds screenshotEncode = 5000ms;
} // namespace CaptureLimits
