import QtQuick
import QtQuick.Controls.Basic
import Talvoro.Views

// The control at the end of a model row of the Settings page: the model's delivery phase and what
// fits it (download, cancel, retry, or choosing a folder by hand). It keeps no state of its own.
Item {
    id: root

    // "base" or "voiceDesign".
    property string kind: "base"
    required property var model
    required property var modelDelivery
    // Runs the folder chooser of this kind; the models are looked at again afterwards.
    property var chooseFolder: function() { chooser.choose() }

    // A base folder the model refused is what the row shows, until a folder is accepted.
    readonly property string refusal: kind === "base" && model.modelFolderRefusal !== undefined
                                      ? model.modelFolderRefusal : ""
    readonly property var phase: refusal !== ""
                                 ? { "kind": "failed", "message": refusal, "totalBytes": 0 }
                                 : kind === "voiceDesign" ? modelDelivery.voiceDesignPhase
                                                          : modelDelivery.basePhase

    implicitWidth: control.implicitWidth
    implicitHeight: control.implicitHeight

    function install() {
        modelDelivery.install(kind === "voiceDesign" ? "voiceDesign" : "base")
    }

    ModelFolderChooser {
        id: chooser
        kind: root.kind
        model: root.model
        modelDelivery: root.modelDelivery
    }

    Loader {
        id: control
        objectName: "control"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: {
            switch (root.phase.kind) {
            case "notInstalled": return notInstalled
            case "downloading": return downloading
            case "installed": return installed
            case "failed": return failed
            default: return checking
            }
        }
    }

    component TextButton: Button {
        id: textButton

        property color textColor: TalvoroColor.mutedInk

        flat: true
        padding: 2
        font.pixelSize: 10
        font.weight: Font.DemiBold
        background: Item {}
        contentItem: Text {
            text: textButton.text
            font: textButton.font
            textFormat: Text.PlainText
            color: textButton.textColor
        }
    }

    Component {
        id: checking

        BusyIndicator {
            objectName: "checking"
            implicitWidth: 20
            implicitHeight: 20
            running: true
        }
    }

    Component {
        id: notInstalled

        Row {
            spacing: 8

            SecondaryButtonStyle {
                objectName: "download"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Download · %@").replace("%@", root.phase.totalText)
                onClicked: root.install()
            }
            TextButton {
                objectName: "chooseFolder"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Choose folder")
                onClicked: root.chooseFolder()
            }
        }
    }

    Component {
        id: downloading

        Row {
            spacing: 10

            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                ProgressBar {
                    objectName: "progressBar"
                    width: 128
                    from: 0
                    to: 1
                    value: root.phase.fraction
                }
                Text {
                    objectName: "progressText"
                    anchors.right: parent.right
                    text: root.phase.progressText
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: TalvoroColor.mutedInk
                }
            }
            TextButton {
                objectName: "cancel"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Cancel")
                textColor: TalvoroColor.electricBlue
                onClicked: root.modelDelivery.cancel(root.kind === "voiceDesign" ? "voiceDesign" : "base")
            }
        }
    }

    Component {
        id: installed

        Row {
            spacing: 10

            Row {
                objectName: "ready"
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                SystemSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    name: "checkmark.circle.fill"
                    color: TalvoroColor.electricBlue
                }
                Text {
                    text: qsTr("Ready")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: TalvoroColor.electricBlue
                }
            }
            SecondaryButtonStyle {
                objectName: "change"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Change")
                onClicked: root.chooseFolder()
            }
        }
    }

    Component {
        id: failed

        Row {
            spacing: 10

            Text {
                objectName: "failureMessage"
                anchors.verticalCenter: parent.verticalCenter
                // A refusal says what helps, which takes more room than a delivery failure.
                width: Math.min(implicitWidth, root.refusal !== "" ? 340 : 230)
                text: root.phase.message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                maximumLineCount: root.refusal !== "" ? 5 : 2
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignRight
                font.pixelSize: 10
                color: "red"
            }
            SecondaryButtonStyle {
                objectName: root.phase.totalBytes >= 1 ? "retry" : "chooseFolder"
                anchors.verticalCenter: parent.verticalCenter
                text: root.phase.totalBytes >= 1 ? qsTr("Retry") : qsTr("Choose folder")
                onClicked: root.phase.totalBytes >= 1 ? root.install() : root.chooseFolder()
            }
        }
    }
}
