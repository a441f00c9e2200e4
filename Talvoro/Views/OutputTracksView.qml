import QtQuick
import QtQuick.Layouts
import Talvoro.Views

// The takes of the current result, one row per take file in take order.
Rectangle {
    id: root

    required property var model

    implicitHeight: column.implicitHeight + 32
    radius: 18
    color: Qt.rgba(1, 1, 1, 0.58)
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.06)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true

            Text {
                objectName: "header"
                text: root.model.outputURLs.length === 1 ? qsTr("Result") : qsTr("Results")
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.Bold
                color: TalvoroColor.ink
            }

            Item {
                Layout.fillWidth: true
            }

            Text {
                text: qsTr("One continuous take")
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: TalvoroColor.mutedInk
            }
        }

        Repeater {
            model: root.model.outputURLs.length

            // A plain holder, so that the row's own model and index are not taken for the
            // repeater's.
            delegate: Item {
                id: holder

                readonly property int position: index

                Layout.fillWidth: true
                implicitHeight: row.implicitHeight

                OutputTrackRow {
                    id: row
                    objectName: "takeRow"
                    width: holder.width
                    model: root.model
                    index: holder.position
                    url: root.model.outputURLs[holder.position] || ""
                }
            }
        }
    }
}
