import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Talvoro.Views

// A modal alert over the window: a title, a message and its buttons. The keyboard stays inside
// while it is open; Escape closes it as its cancel button does.
Dialog {
    id: root

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    readonly property ModalFocus modalFocus: ModalFocus {
        popup: root
    }
}
