.pragma library

// Tab and Shift+Tab (or Backtab) in a text area move the focus on, as in
// every other field, instead of typing a tab character: the settings' text
// areas have no use for one. Call it first in the area's Keys.onPressed;
// returns whether it took the key.
function moveOnTab(area, event) {
    if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
        return false
    const back = event.key === Qt.Key_Backtab || (event.modifiers & Qt.ShiftModifier)
    area.nextItemInFocusChain(!back).forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
    event.accepted = true
    return true
}
