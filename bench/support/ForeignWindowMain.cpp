// Another program's window for the desktop benchmarks to open Kelm over: a
// bare X client (xcb only) that maps one large, titled window which takes
// the keyboard focus the window manager gives it. It prints
// "mapped <window id>" once the window is on screen and runs until killed.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const char* text,
             uint32_t length)
{
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, length, text);
}

} // namespace

int main()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Most of the screen, so that a window shown in its middle lies over it.
    const uint16_t width = uint16_t(screen->width_in_pixels * 4 / 5);
    const uint16_t height = uint16_t(screen->height_in_pixels * 4 / 5);
    const int16_t x = int16_t((screen->width_in_pixels - width) / 2);
    const int16_t y = int16_t((screen->height_in_pixels - height) / 2);

    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {0x00f4f1ea, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY
                                               | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);

    const char title[] = "Bench window";
    setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title, sizeof title - 1);
    setText(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), title, sizeof title - 1);
    const char wmClass[] = "benchwindow\0BenchWindow"; // instance and class, each ending in NUL
    setText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass, sizeof wmClass);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_HINTS: input (flag 1) true, so the window manager gives it the focus.
    const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    // WM_NORMAL_HINTS: the position and size asked for by the program (USPosition | USSize).
    uint32_t size[18] = {};
    size[0] = 1 | 2;
    size[1] = uint32_t(x);
    size[2] = uint32_t(y);
    size[3] = width;
    size[4] = height;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, size);

    xcb_map_window(c, w);
    xcb_flush(c);

    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t ink = 0x00303a48;
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &ink);
    bool announced = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_EXPOSE) {
            // A page of "text": rows of short bars, as a document shows.
            xcb_rectangle_t rows[40];
            for (int i = 0; i < 40; ++i)
                rows[i] = {int16_t(40), int16_t(40 + i * 22), uint16_t(200 + (i * 97) % 700), uint16_t(10)};
            xcb_poly_fill_rectangle(c, w, gc, 40, rows);
            xcb_flush(c);
            if (!announced) {
                announced = true;
                std::printf("mapped %u\n", w);
                std::fflush(stdout);
            }
        }
        std::free(event);
    }
    return 0;
}
