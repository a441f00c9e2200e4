import QtQuick
import Talvoro.Views

// The word mark: the "logo" drawing of the resources, or the product name when it is missing.
Item {
    id: root

    implicitWidth: 148
    implicitHeight: 42
    Accessible.role: Accessible.Graphic
    Accessible.name: "Talvoro"

    BrandImage {
        id: image
        objectName: "image"
        anchors.fill: parent
        name: "logo"
    }

    Text {
        objectName: "fallback"
        anchors.centerIn: parent
        visible: !image.available
        text: "Talvoro"
        textFormat: Text.PlainText
        font.pixelSize: 17
        font.weight: Font.Bold
        color: TalvoroColor.electricBlue
    }
}
