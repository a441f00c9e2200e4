import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Talvoro.Views

// A plain button whose label is a system symbol centred in a filled circle, with its help text
// shown when the pointer rests on it.
T.Button {
    id: root

    property string symbol
    property color symbolColor: TalvoroColor.white
    property color fillColor: TalvoroColor.electricBlue
    property real diameter: 42
    property real symbolSize: 16
    property string toolTip

    implicitWidth: diameter
    implicitHeight: diameter
    padding: 0
    opacity: enabled ? 1 : 0.5

    ToolTip.visible: hovered && toolTip !== ""
    ToolTip.text: toolTip
    ToolTip.delay: 600

    FocusRing {
        shapeRadius: root.height / 2
        visible: root.visualFocus
    }

    background: Rectangle {
        radius: width / 2
        color: root.fillColor
    }

    contentItem: Item {
        SystemSymbol {
            objectName: "symbol"
            anchors.centerIn: parent
            width: root.symbolSize
            height: root.symbolSize
            name: root.symbol
            color: root.symbolColor
        }
    }
}
