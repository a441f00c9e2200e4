import QtQuick
import QtQuick.Controls.Basic

// A form's multi-line text: Tab and Shift+Tab move to the next and the previous control instead
// of writing a tab, so the keyboard can walk through the form.
TextArea {
    id: root

    Keys.onTabPressed: root.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    Keys.onBacktabPressed: root.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
}
