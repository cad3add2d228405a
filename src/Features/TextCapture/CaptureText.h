#pragma once

// Small text rules shared by the context captures. Lengths count grapheme
// clusters (user-perceived characters), never UTF-16 units.
#include <QString>

#include <optional>

namespace CaptureText {

// Longest page or window text handed to a prompt.
inline constexpr int kPageTextLimit = 50000;

int graphemeCount(const QString& text);

// The first `limit` grapheme clusters of the text; a text of at most `limit`
// clusters comes back whole.
QString cutToGraphemes(const QString& text, int limit);

// Trimmed of white space and line breaks at both ends; empty becomes absent.
std::optional<QString> normalized(const std::optional<QString>& text);

bool isBlank(const QString& text);

// The text with the embedded-object characters (U+FFFC) of browser
// accessibility trees removed.
QString withoutEmbeddedObjects(const QString& text);

} // namespace CaptureText
