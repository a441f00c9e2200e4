import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Talvoro.Views

// The Studio's voice picker: the pill with the active voice and its preview button, the button
// that creates a voice, and the voice list that drops down over what lies below. The page owns
// whether the list is open; the picker asks it to change through showsVoicePickerRequested.
Item {
    id: root

    required property var model
    required property var requestVoiceCreator
    required property var requestVoiceSelection
    property var launchArguments: []
    property bool showsVoicePicker: false
    readonly property var activeVoice: {
        const voices = model.voiceList || []
        return voices.find(voice => voice.id === model.selectedVoiceID) || null
    }
    readonly property bool activePreviewIsPlaying: activeVoice !== null
                                                   && model.playingVoiceID === activeVoice.id
                                                   && model.isPlaying

    signal showsVoicePickerRequested(bool shows)

    implicitHeight: pickerRow.implicitHeight

    // Opens the list by itself when the page was launched for a check of the picker.
    Timer {
        id: launchArgumentTask
        interval: 700
        onTriggered: root.showsVoicePickerRequested(true)
    }

    Component.onCompleted: {
        if (Array.prototype.indexOf.call(launchArguments, "--qa-voice-picker") >= 0)
            launchArgumentTask.start()
    }

    RowLayout {
        id: pickerRow
        width: parent.width
        spacing: 12

        Rectangle {
            id: pill
            objectName: "pill"
            Layout.fillWidth: true
            implicitHeight: pillRow.implicitHeight
            radius: 18
            color: Qt.rgba(1, 1, 1, 0.94)
            border.width: 1
            border.color: Qt.rgba(TalvoroColor.electricBlue.r, TalvoroColor.electricBlue.g,
                                  TalvoroColor.electricBlue.b, root.showsVoicePicker ? 0.42 : 0.1)

            RowLayout {
                id: pillRow
                width: parent.width
                spacing: 0

                T.Button {
                    id: pickerButton
                    objectName: "pickerButton"
                    Layout.fillWidth: true
                    implicitHeight: Math.max(68, pickerLabel.implicitHeight)
                    leftPadding: 12
                    rightPadding: 14
                    enabled: !root.model.isGenerationLocked
                    opacity: enabled ? 1 : 0.5
                    onClicked: root.showsVoicePickerRequested(!root.showsVoicePicker)

                    background: Item {
                        FocusRing {
                            shapeRadius: pill.radius
                            visible: pickerButton.visualFocus
                        }
                    }

                    contentItem: RowLayout {
                        id: pickerLabel
                        spacing: 13

                        VoiceCharacter {
                            objectName: "pillCharacter"
                            Layout.preferredWidth: 46
                            Layout.preferredHeight: 46
                            resource: root.activeVoice ? (root.activeVoice.builtInResource || "") : ""
                        }

                        Text {
                            objectName: "pillTitle"
                            Layout.fillWidth: true
                            text: root.activeVoice ? root.activeVoice.name : qsTr("Choose a voice")
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: TalvoroColor.ink
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }

                        SystemSymbol {
                            objectName: "chevron"
                            Layout.preferredWidth: 11
                            Layout.preferredHeight: 11
                            name: "chevron.down"
                            color: TalvoroColor.mutedInk
                            rotation: root.showsVoicePicker ? 180 : 0
                        }
                    }
                }

                Rectangle {
                    objectName: "pillDivider"
                    visible: root.activeVoice !== null
                    implicitWidth: 1
                    implicitHeight: 34
                    color: Qt.rgba(0, 0, 0, 0.07)
                }

                T.Button {
                    id: pillPreview
                    objectName: "pillPreview"
                    visible: root.activeVoice !== null
                    implicitWidth: 52
                    implicitHeight: 68
                    onClicked: root.model.playVoice(root.activeVoice.id)

                    readonly property string toolTip: root.activePreviewIsPlaying ? qsTr("Pause")
                                                                                  : qsTr("Play")
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip

                    background: Item {
                        FocusRing {
                            shapeRadius: 14
                            visible: pillPreview.visualFocus
                        }
                    }

                    contentItem: Item {
                        SystemSymbol {
                            objectName: "symbol"
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            name: root.activePreviewIsPlaying ? "pause.fill" : "play.fill"
                            color: TalvoroColor.electricBlue
                        }
                    }
                }
            }
        }

        RoundSymbolButton {
            objectName: "createButton"
            diameter: 52
            symbol: "plus"
            symbolSize: 16
            toolTip: qsTr("Create a new voice")
            enabled: !root.model.isGenerationLocked
            onClicked: root.requestVoiceCreator()
        }
    }

    StudioVoicePicker {
        id: panel
        objectName: "panel"
        z: 20
        y: root.showsVoicePicker ? 78 : 66
        opacity: root.showsVoicePicker ? 1 : 0
        visible: opacity > 0
        enabled: root.showsVoicePicker
        model: root.model
        // Choosing a voice closes the list even when the model refuses the choice.
        requestVoiceSelection: voiceID => {
            root.requestVoiceSelection(voiceID)
            root.showsVoicePickerRequested(false)
        }
        requestVoiceCreator: () => {
            root.showsVoicePickerRequested(false)
            root.requestVoiceCreator()
        }

        Behavior on opacity {
            NumberAnimation { duration: 180; easing.type: Easing.OutQuad }
        }
        Behavior on y {
            NumberAnimation { duration: 180; easing.type: Easing.OutQuad }
        }
    }
}
