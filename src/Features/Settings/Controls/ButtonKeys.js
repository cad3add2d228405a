.pragma library

// Return or Enter on a focused push button presses it, as Space does (Qt
// Quick's buttons take Space alone). A sheet calls it from its content's
// Keys.onReturnPressed and Keys.onEnterPressed with the window's
// activeFocusItem, so a Return on "Cancel" cancels instead of reaching the
// sheet's default action, which only a field's accept runs. A key on
// anything else goes on; a check box, switch or radio button keeps Space
// for its state.
function pressFocusedButton(focused, event) {
    const isPushButton = focused && typeof focused.toggle === "function" && typeof focused.clicked === "function"
                         && focused.checkable === false
    if (!isPushButton || !focused.enabled) {
        event.accepted = false
        return
    }
    focused.clicked()
    event.accepted = true
}
