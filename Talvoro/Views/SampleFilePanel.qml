import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Talvoro.Views

// The file chooser button, the chooser for an audio or video file, and the editor for the words
// spoken in it with its caption.
ColumnLayout {
    id: root

    required property var session

    spacing: 20

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        title: qsTr("Choose a voice recording")
        fileMode: FileDialog.OpenFile
        currentFolder: ViewSupport.homeFolder()
        // The dialog reads the patterns between the parentheses of a filter, in either case.
        nameFilters: {
            const kinds = ["wav", "mp3", "m4a", "aac", "flac", "ogg", "oga", "opus", "aif", "aiff",
                           "caf", "wma", "mp4", "m4v", "mov", "mkv", "webm", "avi"]
            const patterns = kinds.map(kind => "*." + kind + " *." + kind.toUpperCase())
            return [qsTr("Audio and video files") + " (" + patterns.join(" ") + ")"]
        }
        onAccepted: root.session.chooseFile(fileDialog.selectedFile)
    }

    Button {
        id: chooseButton
        objectName: "chooseFileButton"
        Layout.fillWidth: true
        implicitHeight: 68
        leftPadding: 18
        rightPadding: 18
        text: root.session.sourceURL.toString() === "" ? qsTr("Choose a voice recording")
                                                        : decodeURIComponent(root.session.sourceURL.toString().split("/").pop())
        onClicked: fileDialog.open()
        background: Rectangle {
            radius: 15
            color: Qt.rgba(204 / 255, 227 / 255, 1, 0.52)

            FocusRing {
                shapeRadius: 15
                visible: chooseButton.visualFocus
            }
        }
        contentItem: RowLayout {
            spacing: 13
            SystemSymbol {
                Layout.preferredWidth: 24
                Layout.preferredHeight: 20
                name: "waveform.badge.plus"
                color: TalvoroColor.electricBlue
            }
            Text {
                objectName: "fileName"
                Layout.fillWidth: true
                text: chooseButton.text
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: TalvoroColor.electricBlue
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
    }

    Text {
        objectName: "sampleNotice"
        Layout.fillWidth: true
        Layout.topMargin: -12
        visible: root.session.sampleNotice !== ""
        text: root.session.sampleNotice
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: TalvoroColor.mutedInk
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 82
        radius: 13
        color: TalvoroColor.canvas

        FocusRing {
            shapeRadius: 13
            visible: transcriptEditor.activeFocus
        }

        Text {
            objectName: "transcriptPlaceholder"
            x: 10
            y: 13
            visible: root.session.transcript === ""
            text: qsTr("Words spoken in the recording")
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Qt.rgba(0, 0, 0, 0.5 * 0.55)
        }

        ScrollView {
            anchors.fill: parent
            anchors.margins: 5
            clip: true
            contentWidth: availableWidth

            FormTextArea {
                id: transcriptEditor
                objectName: "transcriptEditor"
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.pixelSize: 13
                text: root.session.transcript
                onTextChanged: root.session.transcript = text
                background: Item {}
            }
        }
    }

    Text {
        Layout.fillWidth: true
        text: qsTr("Paste the exact words if you know them. Otherwise Talvoro transcribes the sample locally when you create the voice.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 10
        color: TalvoroColor.mutedInk
    }
}
