import QtQuick
import Talvoro.Views

// An audio file as a row of bars with the played part, the playhead and, while playing, a pulse
// around it. When seekable, a click or drag reports where it points as a fraction of the width,
// not clamped (dragging past an end reports values below 0 or above 1); the owner clamps.
Item {
    id: root

    property url url
    property real progress
    property bool isPlaying
    property bool seekable: false
    readonly property alias samples: bars.samples

    signal seek(real position)

    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Audio waveform")

    WaveformBars {
        id: bars
        objectName: "bars"
        anchors.fill: parent
        source: root.url
        progress: root.progress
        isPlaying: root.isPlaying
        color: TalvoroColor.electricBlue
    }

    MouseArea {
        objectName: "seekArea"
        anchors.fill: parent
        enabled: root.seekable
        preventStealing: true

        function report(x) {
            if (root.width > 0)
                root.seek(x / root.width)
        }

        onPressed: mouse => report(mouse.x)
        onPositionChanged: mouse => report(mouse.x)
    }
}
