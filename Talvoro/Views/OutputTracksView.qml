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

        // The rows stand in a plain column, kept in step with the takes one change at a time: a
        // take appended during a run adds its row, and the rows already shown stay as they are
        // (their length, a name being typed) instead of being made anew while the layout around
        // them is placing them.
        Column {
            id: takeRows
            objectName: "takeRows"
            Layout.fillWidth: true
            spacing: column.spacing

            Repeater {
                model: ListModel {
                    id: rows
                }

                // A plain holder, so that the row's own model is not taken for the repeater's.
                delegate: Item {
                    id: holder

                    required property string url
                    required property int index

                    width: column.width
                    implicitHeight: row.implicitHeight
                    height: implicitHeight

                    OutputTrackRow {
                        id: row
                        objectName: "takeRow"
                        width: holder.width
                        model: root.model
                        index: holder.index
                        url: holder.url
                    }
                }
            }
        }
    }

    // Rows are identified by their position: a position whose file changed keeps its row.
    function followTakes() {
        const urls = root.model.outputURLs
        while (rows.count > urls.length)
            rows.remove(rows.count - 1)
        for (let position = 0; position < rows.count; ++position) {
            if (rows.get(position).url !== urls[position])
                rows.setProperty(position, "url", urls[position])
        }
        for (let position = rows.count; position < urls.length; ++position)
            rows.append({ url: urls[position] })
    }

    // The first rows are placed at once, as the list shows with them.
    Component.onCompleted: {
        followTakes()
        takeRows.forceLayout()
    }

    Connections {
        target: root.model
        function onOutputURLsChanged() { root.followTakes() }
    }
}
