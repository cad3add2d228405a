.pragma library

// Return or Enter on a focused button presses it, as Space does (Qt Quick's
// buttons take Space alone). A sheet calls it from its content's
// Keys.onReturnPressed and Keys.onEnterPressed with the window's
// activeFocusItem, so a Return on "Cancel" cancels instead of reaching the
// sheet's default action, which only a field's accept runs. A key on
// anything but a button goes on.
function pressFocusedButton(focused, event) {
    const isButton = focused && typeof focused.toggle === "function" && typeof focused.clicked === "function"
                     && focused.checkable !== undefined
    if (!isButton || !focused.enabled) {
        event.accepted = false
        return
    }
    if (focused.checkable) {
        focused.toggle()
        focused.toggled()
    }
    focused.clicked()
    event.accepted = true
}
