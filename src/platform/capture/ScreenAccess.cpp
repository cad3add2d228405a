/*
 * Asks the X server for one root pixel and waits for the answer on each call, so nothing is
 * cached.
 */
#include "platform/capture/ScreenAccess.h"

#include "platform/x11/X11Connection.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace ScreenAccess {

bool canReadScreen()
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || xcb_connection_has_error(conn))
        return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, X11::rootWindow(), 0, 0, 1, 1, ~0u), &error);
    // A refused request leaves the reply null and sets the error; free() accepts null either way.
    const bool ok = reply && !error && xcb_get_image_data_length(reply) > 0;
    std::free(reply);
    std::free(error);
    return ok;
}

} // namespace ScreenAccess
