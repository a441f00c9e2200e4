import QtQuick
import Talvoro.Views

// The ring that shows which control the keyboard is on: the tint, a little outside the control's
// shape. A control's background holds it and shows it while the control has visual focus.
Rectangle {
    objectName: "focusRing"
    // The corner radius of the shape it surrounds.
    property real shapeRadius: 0

    anchors.fill: parent
    anchors.margins: -3
    radius: shapeRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Qt.rgba(TalvoroColor.electricBlue.r, TalvoroColor.electricBlue.g,
                          TalvoroColor.electricBlue.b, 0.7)
}
