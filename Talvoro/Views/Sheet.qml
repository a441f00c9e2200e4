import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Talvoro.Views

// A modal sheet over the window: white, rounded and centred. Its content keeps its own size and
// scrolls when the window cannot hold it whole. The keyboard stays inside while it is open, and
// Escape closes it unless `closePolicy` says otherwise.
Popup {
    id: root

    // The sheet's content: one item, shown at its implicit size.
    default property alias content: frame.data

    // The space kept between a sheet taller than the window and the window's edges.
    readonly property real windowMargin: 12

    // Scrolls the content so that `item` shows whole, with a little room around it.
    function reveal(item) {
        const room = 12
        const top = item.mapToItem(frame, 0, 0).y - room
        const bottom = top + item.height + 2 * room
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top)
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height,
                                         bottom - scroller.height)
    }

    // Keeps the focused control in sight when the content grows or shrinks (an error line).
    function revealFocused() {
        if (root.modalFocus.lastFocused)
            root.reveal(root.modalFocus.lastFocused)
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    height: parent ? Math.min(implicitHeight, parent.height - 2 * windowMargin) : implicitHeight
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        radius: 12
        color: TalvoroColor.white
    }

    contentItem: Flickable {
        id: scroller
        objectName: "sheetScroller"

        implicitWidth: frame.implicitWidth
        implicitHeight: frame.implicitHeight
        contentWidth: width
        contentHeight: frame.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        onContentHeightChanged: revealing.restart()

        // The sheet's own timer: nothing is revealed once the sheet is gone.
        Timer {
            id: revealing
            interval: 0
            onTriggered: root.revealFocused()
        }
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn
                                                             : ScrollBar.AlwaysOff
        }

        Item {
            id: frame
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }

    readonly property ModalFocus modalFocus: ModalFocus {
        popup: root
        reveal: item => root.reveal(item)
    }
}
