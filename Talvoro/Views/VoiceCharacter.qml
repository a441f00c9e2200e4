import QtQuick
import Talvoro.Views

// A voice's character mark by its variant name; an unknown or empty name shows the plain brand
// mark, and a missing brand mark shows TalvoroMark.
Item {
    id: root

    property string resource

    Accessible.ignored: true

    Item {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 2
        anchors.bottomMargin: 2

        VoiceCharacterImage {
            id: image
            objectName: "image"
            anchors.fill: parent
            resource: root.resource
        }

        TalvoroMark {
            objectName: "fallback"
            anchors.fill: parent
            visible: !image.available
        }
    }
}
