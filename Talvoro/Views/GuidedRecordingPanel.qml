import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The passage to read aloud, the record button and, while recording, the level meter and timer.
Rectangle {
    id: root

    required property var session
    readonly property var recorder: root.session.recorder

    // Bar i is strong while i / 12 lies below the level.
    function barIsStrong(index, level) {
        return index / 12 < level
    }

    // "4.3 / 12 s": the seconds recorded against the 12-second limit.
    function timerText(seconds) {
        return seconds.toFixed(1) + " / 12 s"
    }

    implicitHeight: column.implicitHeight + 36
    radius: 16
    color: Qt.rgba(204 / 255, 227 / 255, 1, 0.42)

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 18
        spacing: 14

        Text {
            text: qsTr("Read this sentence naturally").toUpperCase()
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.Bold
            color: TalvoroColor.electricBlue
        }

        Text {
            objectName: "readingPrompt"
            Layout.fillWidth: true
            text: root.session.readingPrompt
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 17
            font.weight: Font.Medium
            color: TalvoroColor.ink
        }

        RowLayout {
            spacing: 12

            Button {
                id: recordButton
                objectName: "recordButton"
                text: root.recorder.isRecording ? qsTr("Stop")
                      : root.session.sourceURL.toString() === "" ? qsTr("Record my voice")
                      : qsTr("Record again")
                font.pixelSize: 15
                font.weight: Font.Bold
                leftPadding: 20
                rightPadding: 20
                implicitHeight: 50
                onClicked: root.session.toggleRecording()
                background: Rectangle {
                    radius: height / 2
                    color: TalvoroColor.electricBlue

                    FocusRing {
                        shapeRadius: recordButton.height / 2
                        visible: recordButton.visualFocus
                    }
                }
                contentItem: Row {
                    spacing: 9
                    SystemSymbol {
                        objectName: "recordSymbol"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 12
                        height: 14
                        name: root.recorder.isRecording ? "stop.fill" : "mic.fill"
                        color: TalvoroColor.white
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: recordButton.text
                        font: recordButton.font
                        textFormat: Text.PlainText
                        color: TalvoroColor.white
                    }
                }
            }

            Row {
                objectName: "levelMeter"
                visible: root.recorder.isRecording
                spacing: 3

                Repeater {
                    model: 12

                    Rectangle {
                        required property int index

                        anchors.verticalCenter: parent.verticalCenter
                        width: 4
                        height: (index % 4) * 3 + 12
                        radius: 2
                        color: TalvoroColor.electricBlue
                        opacity: root.barIsStrong(index, root.recorder.level) ? 0.95 : 0.16
                    }
                }
            }

            Text {
                objectName: "timer"
                visible: root.recorder.isRecording
                text: root.timerText(root.recorder.duration)
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.family: "monospace"
                font.weight: Font.Medium
                color: TalvoroColor.mutedInk
            }

            Row {
                objectName: "recordingReady"
                visible: !root.recorder.isRecording && root.session.sourceURL.toString() !== ""
                spacing: 4

                SystemSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    name: "checkmark.circle.fill"
                    color: TalvoroColor.electricBlue
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Recording ready")
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: TalvoroColor.electricBlue
                }
            }
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("Read exactly what is written, in a quiet place and at your natural pace.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }
    }
}
