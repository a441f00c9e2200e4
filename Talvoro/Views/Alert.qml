import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Talvoro.Views

// A modal alert over the window: a title, a message and its buttons. The keyboard stays inside
// while it is open; Escape closes it as its cancel button does. A default button has the keyboard
// when the alert opens, showing its ring, and Return or Enter accept the alert as it does.
Dialog {
    id: root

    // A standard button that accepts the alert, or none.
    property int defaultButton: Dialog.NoButton

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    readonly property ModalFocus modalFocus: ModalFocus {
        popup: root
    }

    onOpened: {
        const button = standardButton(defaultButton)
        if (button)
            button.forceActiveFocus(Qt.TabFocusReason)
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.opened && root.defaultButton !== Dialog.NoButton
        onActivated: root.accept()
    }
}
