import QtQuick
import Talvoro.Views

// The brand mark: the "Nude icon" drawing of the resources, or the waveform symbol when it is
// missing.
Item {
    id: root

    Accessible.ignored: true

    BrandImage {
        id: image
        objectName: "image"
        anchors.fill: parent
        name: "Nude icon"
    }

    SystemSymbol {
        objectName: "fallback"
        anchors.fill: parent
        visible: !image.available
        name: "waveform"
        color: TalvoroColor.electricBlue
    }
}
