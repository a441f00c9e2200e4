import QtQuick
import QtQuick.Templates as T
import Talvoro.Views

// The close button at the top of a sheet: the symbol "xmark" in a 34-point frame, plain.
T.Button {
    id: root

    implicitWidth: 34
    implicitHeight: 34
    padding: 0

    contentItem: Item {
        SystemSymbol {
            anchors.centerIn: parent
            width: 12
            height: 12
            name: "xmark"
            color: TalvoroColor.mutedInk
        }
    }

    FocusRing {
        shapeRadius: root.height / 2 - 3
        visible: root.visualFocus
    }
}
