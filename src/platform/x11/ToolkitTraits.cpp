/*
 * Tells how the program behind a window treats selections, from what X clients publish about
 * themselves. Both checks use X11::sameClient, because the window that registers or owns something
 * is often not the one asked about.
 */
#include "platform/x11/ToolkitTraits.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QList>

#include <xcb/xcb.h>

namespace ToolkitTraits {

bool isTk(X11::Window window)
{
    if (!window || !X11::isAvailable())
        return false;
    // Entries are "<hex window id> <name>", one per application; an entry
    // left behind by a program that died names a window that is gone.
    const QByteArray registry =
        X11::rawProperty(X11::rootWindow(), X11::atom("InterpRegistry"), XCB_ATOM_ANY, 1 << 20);
    QByteArray flat = registry;
    // Turning NUL separators into newlines gives one entry per line; empty pieces are skipped
    // below.
    flat.replace('\0', '\n');
    for (const QByteArray& line : flat.split('\n')) {
        const QByteArray id = line.trimmed().split(' ').value(0);
        if (id.isEmpty())
            continue;
        bool ok = false;
        // "1e00007 wish" yields window 0x1e00007; an id that isn't valid hex is passed over.
        const X11::Window comm = X11::Window(id.toUInt(&ok, 16));
        if (ok && comm && X11::sameClient(comm, window) && X11::windowExists(comm))
            return true;
    }
    return false;
}

bool keepsSelectionOnPaste(X11::Window window)
{
    return isTk(window);
}

bool highlights(X11::Window window, const QString& text)
{
    if (!window || text.isEmpty())
        return false;
    const X11::Window owner = X11::selectionOwner(XCB_ATOM_PRIMARY);
    // Ownership is checked before the text, since another program could have the same words
    // selected.
    if (owner == XCB_NONE || !X11::sameClient(owner, window))
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard && clipboard->supportsSelection() && clipboard->text(QClipboard::Selection) == text;
}

} // namespace ToolkitTraits
