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
    AxNode root;    // role ATSPI_ROLE_INVALID when the document gave nothing
    int nodes = 0;  // elements read
    // Something of the page is missing: it ends where the text stops, at
    // the node or character limit or at the deadline; what was read before
    // that point is whole and in order.
    bool truncated = false;
};

// Reads `document` (an element libatspi found): at most `maxNodes`
// elements, and no element past about `maxChars` characters of text in page
// order. Elements of another application are never read, nor anything of a
// password field.
DocumentRead readDocument(AtspiAccessible* document, int maxNodes, int maxChars, const QDeadlineTimer& deadline);
