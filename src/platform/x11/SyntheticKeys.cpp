/*
 * Sends key chords with XTest over the shared X connection, after releasing the modifiers that the
 * server reports as down. The asynchronous entry point releases them, polls until they are up or
 * time runs out, and then hands over to send, which releases again and injects the chord. Requests
 * are queued with their cookies and checked together, so a chord costs few round trips. A
 * KeyboardHold is paused while keys are injected, since its grab would otherwise receive them.
 */
#include "platform/x11/SyntheticKeys.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/x11/KeyboardHold.h"
#include "platform/x11/X11Connection.h"

#include <QDeadlineTimer>

#include <QCoro/QCoroTimer>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace SyntheticKeys {

namespace {

const FeatureLogger xLog(QStringLiteral("Paste"));

// Modifier bits whose keys are released before a chord: everything but Lock
// and the bit that holds NumLock.
QList<quint8> modifierKeycodes(xcb_connection_t* conn)
{
    // The reply is a flat table of eight rows, one per modifier, each keycodes_per_modifier long.
    // With 4 per row, Control (row 2) takes entries 8 to 11. Unused entries are 0. The result
    // stays empty when the server gives no reply.
    QList<quint8> keycodes;
    auto* reply = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (!reply)
        return keycodes;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
        if (mod == 1) // Lock
            continue;
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[mod * perModifier + i];
            if (!code)
                continue;
            // NumLock has no fixed modifier row, so lock keys are recognised by their unshifted
            // keysym instead.
            const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, code, 0);
            if (sym == XK_Num_Lock || sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock)
                continue;
            // A key may be listed under more than one modifier; it must be released just once.
            if (!keycodes.contains(code))
                keycodes << code;
        }
    }
    xcb_key_symbols_free(symbols);
    std::free(reply);
    return keycodes;
}

// Gives the first keycode that carries the keysym, or 0 when the current map has none. X keycodes
// start at 8, so 0 can't be mistaken for a key. The array from xcb belongs to the caller and is
// freed here.
quint8 keycodeFor(xcb_connection_t* conn, xcb_keysym_t keysym)
{
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    quint8 result = 0;
    if (codes) {
        result = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    return result;
}

bool fakeKey(xcb_connection_t* conn, uint8_t type, quint8 keycode, QList<xcb_void_cookie_t>& cookies)
{
    // The checked form ties an error to its cookie instead of putting it in the event queue, so
    // the cookies have to reach checkAll.
    cookies << xcb_test_fake_input_checked(conn, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return true;
}

// Goes through all cookies even after a failure, so that no error is left unclaimed. `errorCode`
// receives the first error and is left untouched when there is none.
bool checkAll(xcb_connection_t* conn, const QList<xcb_void_cookie_t>& cookies, int* errorCode)
{
    bool ok = true;
    for (const xcb_void_cookie_t& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
            if (ok && errorCode)
                *errorCode = error->error_code;
            ok = false;
            std::free(error);
        }
    }
    return ok;
}

} // namespace

bool isAvailable()
{
    xcb_connection_t* conn = X11::connection();
    if (!conn)
        return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
    return ext && ext->present;
}

QList<quint8> heldModifiers()
{
    QList<quint8> held;
    xcb_connection_t* conn = X11::connection();
    if (!conn)
        return held;
    auto* keymap = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (!keymap)
        return held;
    // The keymap has one bit per keycode: keycode 37 is bit 5 of byte 4.
    for (quint8 code : modifierKeycodes(conn))
        if (keymap->keys[code / 8] & (1u << (code % 8)))
            held << code;
    std::free(keymap);
    return held;
}

QList<quint8> releaseHeldModifiers()
{
    xcb_connection_t* conn = X11::connection();
    const QList<quint8> held = heldModifiers();
    if (!conn || held.isEmpty() || !isAvailable())
        return held;
    // Kelm's own keys are not to be held back from the program in front.
    const KeyboardHold::Pause letGo;
    QList<xcb_void_cookie_t> cookies;
    for (quint8 code : held)
        fakeKey(conn, XCB_KEY_RELEASE, code, cookies);
    checkAll(conn, cookies, nullptr); // also waits until the server has them
    xLog.debug([&] { return QStringLiteral("Released held modifier keys count=%1").arg(held.size()); });
    // The keymap is read again because an accepted release doesn't prove that the key is up.
    return heldModifiers();
}

Result send(Chord chord)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn)
        return {false, QStringLiteral("No X11 display")};
    if (!isAvailable())
        return {false, QStringLiteral("The X server has no XTest extension")};
    // Covers the release and the chord as one pause. The pause inside releaseHeldModifiers then
    // finds no grab to drop, so it doesn't take the keyboard back before the chord is sent.
    const KeyboardHold::Pause letGo;
    const QList<quint8> stillHeld = releaseHeldModifiers();
    // Only logged: the chord still goes out, and the target may see the extra modifiers.
    if (!stillHeld.isEmpty())
        xLog.warning([&] {
            return QStringLiteral("Modifier keys still held while sending keys count=%1").arg(stillHeld.size());
        });

    struct Keys {
        xcb_keysym_t modifier;
        xcb_keysym_t key;
        const char* label;
    };
    // XK_VoidSymbol marks a chord without a modifier, which keeps it apart from a modifier that
    // the keyboard map lacks.
    const Keys keys = chord == Chord::copy           ? Keys{XK_Control_L, XK_c, "Ctrl+C"}
                      : chord == Chord::paste        ? Keys{XK_Control_L, XK_v, "Ctrl+V"}
                      : chord == Chord::deleteForward ? Keys{XK_VoidSymbol, XK_Delete, "Delete"}
                                                     : Keys{XK_Shift_L, XK_Insert, "Shift+Insert"};
    const quint8 modifier = keys.modifier == XK_VoidSymbol ? 0 : keycodeFor(conn, keys.modifier);
    const quint8 key = keycodeFor(conn, keys.key);
    // Checked before anything is queued, so a missing key can't leave a modifier pressed.
    if ((!modifier && keys.modifier != XK_VoidSymbol) || !key)
        return {false, QStringLiteral("The keyboard map has no key for %1").arg(QLatin1String(keys.label))};

    QList<xcb_void_cookie_t> cookies;
    if (modifier)
        fakeKey(conn, XCB_KEY_PRESS, modifier, cookies);
    fakeKey(conn, XCB_KEY_PRESS, key, cookies);
    fakeKey(conn, XCB_KEY_RELEASE, key, cookies);
    if (modifier)
        fakeKey(conn, XCB_KEY_RELEASE, modifier, cookies);
    int errorCode = 0;
    // Waits until the server has processed the events, so they are delivered before `letGo` takes
    // the keyboard back on return.
    if (!checkAll(conn, cookies, &errorCode))
        return {false, QStringLiteral("The X server refused the synthetic keys (error %1)").arg(errorCode)};
    return {true, {}};
}

QCoro::Task<Result> sendWhenModifiersReleased(Chord chord, std::chrono::milliseconds modifierWait)
{
    if (!X11::connection())
        co_return Result{false, QStringLiteral("No X11 display")};
    QList<quint8> held = releaseHeldModifiers();
    const QDeadlineTimer deadline(modifierWait);
    while (!held.isEmpty() && !deadline.hasExpired()) {
        // Each pass only reads the key state; nothing is released again until send. No pause is in
        // force during this wait, so a hold may have its grab back.
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        held = heldModifiers();
    }
    co_return send(chord);
}

} // namespace SyntheticKeys
