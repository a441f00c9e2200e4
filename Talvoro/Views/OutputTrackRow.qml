import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Talvoro.Views

// One take: play and pause, its name (renamed in place), its elapsed time and length, its
// waveform for seeking, and a menu to rename, save or show the file.
Rectangle {
    id: root

    required property var model
    required property int index
    required property string url

    property bool isRenaming: false
    property string draftName: ""
    readonly property bool isLoaded: model.playingOutputIndex === index
    readonly property bool isPlaying: isLoaded && model.isPlaying
    readonly property real progress: isLoaded && model.playbackDuration > 0
                                     ? model.playbackCurrentTime / model.playbackDuration : 0
    readonly property string durationLabel: duration.known
                                            ? formatTime(isLoaded ? model.playbackCurrentTime : 0)
                                              + " / " + formatTime(duration.seconds)
                                            : ""

    // Whole minutes and seconds, "%d:%02d", the seconds rounded down and a negative time as 0.
    function formatTime(seconds) {
        if (!isFinite(seconds))
            return "0:00"
        const whole = Math.max(0, Math.floor(seconds))
        const rest = whole % 60
        return Math.floor(whole / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }

    function saveProposal() {
        return ViewSupport.saveLocation(model.proposedOutputFileName(index))
    }

    function openSaveDialog() {
        saveDialog.selectedFile = saveProposal()
        saveDialog.open()
    }

    function startRenaming() {
        draftName = model.outputName(index)
        isRenaming = true
        nameField.forceActiveFocus()
    }

    function commitRename() {
        model.renameOutput(index, draftName)
        draftName = model.outputName(index)
        isRenaming = false
    }

    function abandonRename() {
        draftName = model.outputName(index)
        isRenaming = false
    }

    implicitHeight: content.implicitHeight + 28
    radius: 16
    color: Qt.rgba(TalvoroColor.cloudBlue.r, TalvoroColor.cloudBlue.g, TalvoroColor.cloudBlue.b,
                   0.3)
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.05)

    AudioFileDuration {
        id: duration
        source: ViewSupport.fileURL(root.url)
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14

        RoundSymbolButton {
            objectName: "playButton"
            diameter: 50
            symbol: root.isPlaying ? "pause.fill" : "play.fill"
            toolTip: root.isPlaying ? qsTr("Pause") : qsTr("Play")
            onClicked: root.model.toggleOutput(root.index)
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Text {
                    objectName: "name"
                    visible: !root.isRenaming
                    // Read again whenever the model's names change.
                    text: {
                        root.model.outputNames
                        return root.model.outputName(root.index)
                    }
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: TalvoroColor.ink
                    elide: Text.ElideRight

                    MouseArea {
                        anchors.fill: parent
                        onDoubleClicked: root.startRenaming()
                    }
                }

                TextField {
                    id: nameField
                    objectName: "nameField"
                    visible: root.isRenaming
                    Layout.fillWidth: true
                    text: root.draftName
                    placeholderText: qsTr("Track name")
                    background: null
                    padding: 0
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    onTextEdited: root.draftName = text
                    onAccepted: root.commitRename()
                    Keys.onEscapePressed: root.abandonRename()
                    onActiveFocusChanged: {
                        if (!activeFocus && root.isRenaming)
                            root.commitRename()
                    }
                }

                Text {
                    objectName: "durationLabel"
                    visible: root.durationLabel !== ""
                    text: root.durationLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: TalvoroColor.mutedInk
                }

                Item {
                    Layout.fillWidth: true
                    visible: !root.isRenaming
                }
            }

            WaveformView {
                objectName: "waveform"
                Layout.fillWidth: true
                Layout.preferredHeight: 58
                url: ViewSupport.fileURL(root.url)
                progress: root.progress
                isPlaying: root.isPlaying
                seekable: true
                onSeek: position => root.model.seekOutput(root.index, position)
            }
        }

        RoundSymbolButton {
            id: menuButton
            objectName: "menuButton"
            diameter: 42
            symbol: "ellipsis"
            symbolColor: TalvoroColor.ink
            fillColor: Qt.rgba(1, 1, 1, 0.88)
            onClicked: actions.open()

            Menu {
                id: actions
                objectName: "actions"
                y: menuButton.height

                MenuItem {
                    objectName: "renameItem"
                    text: qsTr("Rename track")
                    icon.source: "Symbols/pencil.svg"
                    onTriggered: root.startRenaming()
                }

                MenuItem {
                    objectName: "saveItem"
                    text: qsTr("Save audio")
                    icon.source: "Symbols/square.and.arrow.down.svg"
                    onTriggered: root.openSaveDialog()
                }

                MenuItem {
                    objectName: "revealItem"
                    text: qsTr("Show in Folder")
                    icon.source: "Symbols/folder.svg"
                    onTriggered: root.model.revealOutput(root.index)
                }
            }
        }
    }

    FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        title: qsTr("Save audio")
        fileMode: FileDialog.SaveFile
        // The dialog's own button reads "Open" in every mode.
        acceptLabel: qsTr("Save")
        defaultSuffix: "wav"
        nameFilters: [qsTr("WAV audio (*.wav)")]
        // The dialog replaces a file without asking, so the row asks first: about the file the
        // copy goes to, which has ".wav" even when the typed name has not (a typed name comes as a
        // path, a chosen row as a URL).
        property url destination
        onAccepted: {
            destination = ViewSupport.wavDestination(selectedFile)
            if (ViewSupport.fileExists(destination))
                replaceAlert.open()
            else
                root.model.saveOutput(root.index, destination.toString())
        }
    }

    Alert {
        id: replaceAlert
        objectName: "replaceAlert"
        width: 400
        title: qsTr("Replace the existing file?")

        contentItem: Text {
            objectName: "message"
            text: ViewSupport.format(qsTr("A file named “%@” already exists. Saving replaces it."),
                                     [decodeURIComponent(saveDialog.destination.toString().split("/").pop())])
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: TalvoroColor.ink
        }

        footer: DialogButtonBox {
            Button {
                objectName: "cancel"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "replace"
                text: qsTr("Replace")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: root.model.saveOutput(root.index, saveDialog.destination.toString())
    }
}
