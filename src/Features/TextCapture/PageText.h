#pragma once

// The visible text of a web page from its accessibility tree: each element's
// text with its embedded objects (U+FFFC, one per child, in order) replaced
// by the text of those children; block-level children start on a line of
// their own.
#include "platform/atspi/AxNode.h"

#include <QString>

namespace PageText {

QString flatten(const AxNode& document);

} // namespace PageText
