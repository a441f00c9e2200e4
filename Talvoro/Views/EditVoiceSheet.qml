import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// Changes a stored voice's name, reference transcript and preview text; the model renders a new
// preview when the preview text changed, and the sheet closes once the save succeeded.
Item {
    id: root

    required property var model
    // The voice as it was when the sheet was built: an entry of the model's voice list.
    required property var voice

    // The save succeeded; the sheet closes.
    signal dismiss()

    property string name: root.voice.name
    property string transcript: root.voice.transcript
    property string previewText: VoiceCatalog.editPreviewText(root.voice)
    property bool isSaving: false
    property string errorMessage: ""
    property int pendingRequest: -1

    readonly property bool canSave: !root.isSaving && root.name.trim() !== ""
                                    && root.previewText.trim() !== ""

    function save() {
        root.isSaving = true
        root.errorMessage = ""
        root.pendingRequest = root.model.updateVoice(root.voice.id, root.name, root.transcript,
                                                     root.previewText)
    }

    Connections {
        target: root.model

        function onOperationFinished(request, succeeded, message, result) {
            if (request !== root.pendingRequest)
                return
            root.pendingRequest = -1
            if (succeeded) {
                root.dismiss()
            } else {
                root.errorMessage = message
                root.isSaving = false
            }
        }
    }

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 48

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        Text {
            text: qsTr("Edit voice")
            textFormat: Text.PlainText
            font.pixelSize: 17
            font.weight: Font.Bold
            color: TalvoroColor.ink
        }

        TextField {
            objectName: "nameField"
            Layout.fillWidth: true
            placeholderText: qsTr("Name")
            text: root.name
            onTextEdited: root.name = text
        }

        Text {
            text: qsTr("Reference transcript")
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.Bold
            color: TalvoroColor.mutedInk
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 92 + 16
            contentWidth: availableWidth
            background: Rectangle {
                radius: 12
                color: TalvoroColor.canvas

                FocusRing {
                    shapeRadius: 12
                    visible: transcriptEditor.activeFocus
                }
            }

            FormTextArea {
                id: transcriptEditor
                objectName: "transcriptEditor"
                padding: 8
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.pixelSize: 13
                text: root.transcript
                onTextChanged: root.transcript = text
                background: Item {}
            }
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("Keep the exact words spoken in the original recording here.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }

        Text {
            text: qsTr("Preview text")
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.Bold
            color: TalvoroColor.electricBlue
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 112 + 16
            contentWidth: availableWidth
            background: Rectangle {
                radius: 12
                color: TalvoroColor.canvas

                FocusRing {
                    shapeRadius: 12
                    visible: previewEditor.activeFocus
                }
            }

            FormTextArea {
                id: previewEditor
                objectName: "previewEditor"
                padding: 8
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.pixelSize: 13
                text: root.previewText
                onTextChanged: root.previewText = text
                background: Item {}
            }
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("Changing this text regenerates the sample without altering the original recording.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }

        ProgressBar {
            objectName: "progress"
            Layout.fillWidth: true
            visible: root.isSaving
            from: 0
            to: 1
            value: root.model.generationProgress
        }

        Text {
            objectName: "errorLine"
            Layout.fillWidth: true
            visible: root.errorMessage !== ""
            text: root.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: "red"
        }

        PrimaryButtonStyle {
            objectName: "saveButton"
            Layout.alignment: Qt.AlignRight
            text: root.isSaving ? qsTr("Regenerating sample…") : qsTr("Save")
            enabled: root.canSave
            onClicked: root.save()
        }
    }
}
