import QtQuick
import QtQuick.Templates as T

// Keeps the keyboard inside a modal popup while it is open. It remembers what had focus when the
// popup opened and gives focus back there when it closes; when focus lands behind the popup (a
// dialog of the platform that closed hands it to the window) it takes it back to the control
// inside that last had it; and it brings the focused control into sight.
QtObject {
    id: root

    required property T.Popup popup
    // Scrolls the popup's content so that `item` is in sight.
    property var reveal: function(item) {}

    property Item opener: null
    property int openerReason: Qt.OtherFocusReason
    property Item lastFocused: null
    property int lastReason: Qt.OtherFocusReason

    // The popup's own item, which holds its content, header and footer.
    readonly property Item popupItem: popup.contentItem ? popup.contentItem.parent : null
    readonly property var window: popupItem ? popupItem.Window.window : null

    function holds(ancestor, item) {
        for (let step = item; step; step = step.parent) {
            if (step === ancestor)
                return true
        }
        return false
    }

    // The reason a control took focus, so that a ring shown before shows again.
    function reasonOf(item) {
        return item.focusReason !== undefined ? item.focusReason : Qt.OtherFocusReason
    }

    // Gives `item` the focus as it had it. The window may have handed it back already with a
    // reason of its own, which would hide a ring shown before: the reason is set again.
    function focusAgain(item, reason) {
        item.forceActiveFocus(reason)
        if (item.focusReason !== undefined)
            item.focusReason = reason
    }

    function follow(item) {
        if (!root.popup.opened || !item || !root.popupItem)
            return
        if (item === root.popupItem && root.lastFocused) {
            // Handed back to the popup as a whole by a popup above it that closed.
            root.focusAgain(root.lastFocused, root.lastReason)
        } else if (root.holds(root.popupItem, item)) {
            root.lastFocused = item
            root.lastReason = root.reasonOf(item)
            root.reveal(item)
        } else if (!root.holds(root.popupItem.parent, item)) {
            // Behind the popup: not in it, nor in a popup above it.
            if (root.lastFocused && root.lastFocused.visible)
                root.focusAgain(root.lastFocused, root.lastReason)
            else
                root.popup.forceActiveFocus(Qt.OtherFocusReason)
        }
    }

    function giveBack() {
        const opener = root.opener
        root.opener = null
        if (opener && opener.visible && !root.popup.visible)
            root.focusAgain(opener, root.openerReason)
    }

    // Only while open: a page holds one closed alert per card and per take.
    readonly property Connections windowFocus: Connections {
        target: root.window
        enabled: root.popup.opened
        function onActiveFocusItemChanged() { root.follow(root.window.activeFocusItem) }
    }

    readonly property Connections popupState: Connections {
        target: root.popup
        function onAboutToShow() {
            const focused = root.window ? root.window.activeFocusItem : null
            root.opener = focused
            root.openerReason = focused ? root.reasonOf(focused) : Qt.OtherFocusReason
            root.lastFocused = null
        }
        function onClosed() {
            root.lastFocused = null
            // After the window has handed focus on by itself, which forgets how it came.
            root.givingBack.restart()
        }
    }

    // Its own timer rather than a call queued in the engine: a popup whose owner goes as it
    // closes (a card's alert when its voice is deleted) gives nothing back.
    readonly property Timer givingBack: Timer {
        interval: 0
        onTriggered: root.giveBack()
    }
}
