#pragma once

#include "platform/x11/X11Connection.h"

#include <QString>

// What an X11 program's toolkit does that Kelm has to allow for, told from
// its windows.
namespace ToolkitTraits {

// Whether the X client that made `window` is a Tk application. Tk names
// every application in the root window's InterpRegistry property, by its
// communication window: a window of the same client.
bool isTk(X11::Window window);

// Whether pasting into `window` leaves the selected text in place, so that
// replacing a selection means deleting it first. Tk on X11 inserts the
// clipboard at the cursor and keeps the selection.
bool keepsSelectionOnPaste(X11::Window window);

// Whether a window of the X client that made `window` owns the PRIMARY
// selection holding `text`: it has that text highlighted. Owning PRIMARY
// alone says nothing of the focused widget (Tk keeps a selection in one
// widget while the cursor is in another).
bool highlights(X11::Window window, const QString& text);

} // namespace ToolkitTraits
