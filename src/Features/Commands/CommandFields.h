#pragma once

#include <QString>

#include <optional>

// How the command editor reads and shows a command's fields.
namespace CommandFields {

// "/" and the name in lower case with each space a "-" (two spaces give two
// hyphens); nothing else changes and nothing is trimmed.
QString slashName(const QString& name);

// A whole number as typed: an optional "+" or "-" and one or more digits
// 0-9, nothing else (no spaces), within 64 bits. Anything else, and the
// empty text, gives nothing.
std::optional<qint64> parseInteger(const QString& text);

// A slider's value text: "%.1f" or "%.2f" with `decimals` places.
QString sliderText(double value, int decimals);

} // namespace CommandFields
