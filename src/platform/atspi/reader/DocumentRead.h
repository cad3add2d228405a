#pragma once

// The text of a web document in bulk: its elements are read a level at a
// time, the reads of a whole level sent together (BusCalls), so a page of
// thousands of paragraphs costs a few waits on the browser, not thousands.
// An element's text holds one embedded object (U+FFFC) per child it places;
// only elements whose text has one, or that have no text, are opened. Worker
// thread only.
#include "platform/atspi/AxNode.h"

#include <QDeadlineTimer>

#include <atspi/atspi.h>

struct DocumentRead {
    bool found = false; // the window shows a web document
    std::optional<QString> url;
    AxNode root;    // the document's text; role ATSPI_ROLE_INVALID when not read
    int nodes = 0;  // elements read
    // Something of the page is missing: it ends where the text stops, at
    // the node or character limit or at the deadline; what was read before
    // that point is whole and in order.
    bool truncated = false;
};

// The first showing web document of `window` (an element libatspi found),
// breadth first within 20 levels and 1,000 elements, menus and toolbars
// left out, with its address; with a `maxNodes` above 0 its text too: at
// most `maxNodes` elements, and no element past about `maxChars` characters
// of text in page order. Elements of another application are never read,
// nor anything of a password field.
DocumentRead readShowingDocument(AtspiAccessible* window, int maxNodes, int maxChars, const QDeadlineTimer& deadline);
