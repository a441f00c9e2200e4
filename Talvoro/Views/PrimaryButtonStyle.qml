import QtQuick
import QtQuick.Templates as T

// The filled capsule button: white bold label on electric blue; pressing shrinks and dims it.
T.Button {
    id: root

    font.pixelSize: 13
    font.weight: Font.Bold
    leftPadding: 20
    rightPadding: 20
    topPadding: 0
    bottomPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: 44
    scale: root.down ? 0.985 : 1

    Behavior on scale {
        NumberAnimation { duration: 120; easing.type: Easing.OutQuad }
    }

    contentItem: Text {
        text: root.text
        font: root.font
        color: TalvoroColor.white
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
        color: TalvoroColor.electricBlue
        opacity: root.down ? 0.82 : 1

        Behavior on opacity {
            NumberAnimation { duration: 120; easing.type: Easing.OutQuad }
        }
    }
}
