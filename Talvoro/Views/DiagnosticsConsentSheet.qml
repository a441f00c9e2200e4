import QtQuick
import QtQuick.Layouts
import Talvoro.Views

// Asks once whether anonymous diagnostics may be shared. It hands the answer to `completion` and
// does nothing else: recording it and closing the sheet are the presenter's work.
Rectangle {
    id: root

    // Takes the choice: true to share diagnostics.
    property var completion: function(share) {}

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 56
    color: TalvoroColor.white

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 28
        spacing: 20

        SystemSymbol {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            name: "chart.bar.xaxis"
            color: TalvoroColor.electricBlue
        }

        Text {
            text: qsTr("Help improve Talvoro")
            textFormat: Text.PlainText
            font.pixelSize: 17
            font.weight: Font.Bold
            color: TalvoroColor.ink
        }

        Text {
            objectName: "body"
            Layout.fillWidth: true
            text: qsTr("Share anonymous performance and error diagnostics. Your text, audio, voice names and files are never included.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: TalvoroColor.mutedInk
        }

        RowLayout {
            spacing: 10

            SecondaryButtonStyle {
                objectName: "notNow"
                text: qsTr("Not now")
                onClicked: root.completion(false)
            }
            PrimaryButtonStyle {
                objectName: "share"
                text: qsTr("Share diagnostics")
                onClicked: root.completion(true)
            }
        }
    }
}
