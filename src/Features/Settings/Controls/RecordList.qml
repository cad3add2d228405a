import QtQuick
import QtQuick.Controls

// A pane's list of records that the keyboard reaches: Tab gives it the focus
// (on the selected row, else the first), the arrow keys, Home and End move
// the focus ring, Return or Space selects the row under it and Delete
// deletes that row, as the pane's "−" button would. Its delegate is a
// RecordRow, which draws the ring while `showsFocusRing`.
ListView {
    id: list

    // The row the pane has selected; -1 for none.
    property int selectedRow: -1
    // Return or Space on a row; Delete on a row.
    signal rowActivated(Item row)
    signal rowDeleteRequested(Item row)

    activeFocusOnTab: true
    keyNavigationEnabled: true
    highlightFollowsCurrentItem: false
    currentIndex: -1
    Accessible.role: Accessible.List

    // After a Delete the pane selects nothing, but the keyboard is still
    // here: the ring stays on a row (the one that took the deleted row's
    // place) so the user sees where the next key goes.
    onSelectedRowChanged: {
        if (selectedRow >= 0 || !activeFocus)
            currentIndex = selectedRow
        else
            keepRing()
    }
    onCountChanged: keepRing()
    function keepRing() {
        if (currentIndex >= count)
            currentIndex = count - 1
        else if (currentIndex < 0 && activeFocus && count > 0)
            currentIndex = 0
    }
    Component.onCompleted: currentIndex = selectedRow
    onActiveFocusChanged: {
        if (activeFocus && currentIndex < 0 && count > 0)
            currentIndex = selectedRow >= 0 ? selectedRow : 0
    }
    onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)

    Keys.onPressed: event => {
        if (!currentItem)
            return
        switch (event.key) {
        case Qt.Key_Return:
        case Qt.Key_Enter:
        case Qt.Key_Space:
            event.accepted = true
            list.rowActivated(currentItem)
            break
        case Qt.Key_Delete:
            event.accepted = true
            list.rowDeleteRequested(currentItem)
            break
        case Qt.Key_Home:
            event.accepted = true
            currentIndex = 0
            break
        case Qt.Key_End:
            event.accepted = true
            currentIndex = count - 1
            break
        }
    }
}
