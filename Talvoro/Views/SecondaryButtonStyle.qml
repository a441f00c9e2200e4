import QtQuick
import QtQuick.Templates as T

// The quiet capsule button: electric-blue label on a light cloud-blue ground that deepens when
// pressed.
T.Button {
    id: root

    font.pixelSize: 11
    font.weight: Font.DemiBold
    leftPadding: 16
    rightPadding: 16
    topPadding: 0
    bottomPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: 36

    contentItem: Text {
        text: root.text
        font: root.font
        color: TalvoroColor.electricBlue
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    FocusRing {
        shapeRadius: root.height / 2
        visible: root.visualFocus
    }

    background: Rectangle {
        objectName: "background"
        radius: height / 2
        color: TalvoroColor.cloudBlue
        opacity: root.down ? 0.92 : 0.64
    }
}
