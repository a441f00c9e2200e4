import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Talvoro.Views

// The Studio's voice list: the built-in voices, then the user's own under "Your voices", each
// with its mark, its name, a check mark when active and a preview button.
Item {
    id: root

    required property var model
    required property var requestVoiceCreator
    required property var requestVoiceSelection

    function isPlaying(voice) {
        return model.playingVoiceID === voice.id && model.isPlaying
    }

    width: 410
    height: 520

    // The drop shadow: black at 0.12 in all, spread over a few layers below the panel.
    Repeater {
        model: 4

        Rectangle {
            required property int index
            x: -(index + 1) * 5
            y: 12 - (index + 1) * 5
            width: root.width + 2 * (index + 1) * 5
            height: root.height + 2 * (index + 1) * 5
            radius: (index + 1) * 5
            color: Qt.rgba(0, 0, 0, 0.03)
        }
    }

    Rectangle {
        anchors.fill: parent
        color: TalvoroColor.cloudBlue
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true

            ColumnLayout {
                spacing: 3

                Text {
                    text: qsTr("Choose a voice")
                    textFormat: Text.PlainText
                    font.pixelSize: 20
                    font.weight: Font.Bold
                    color: TalvoroColor.ink
                }

                Text {
                    objectName: "countLine"
                    readonly property int count: (root.model.builtInVoiceList || []).length
                    text: count === 1 ? qsTr("1 voice") : ViewSupport.format(qsTr("%d voices"), [count])
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: TalvoroColor.mutedInk
                }
            }

            Item {
                Layout.fillWidth: true
            }

            RoundSymbolButton {
                objectName: "panelCreateButton"
                diameter: 38
                symbol: "plus"
                symbolSize: 14
                toolTip: qsTr("Create a new voice")
                onClicked: root.requestVoiceCreator()
            }
        }

        ScrollView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            // A plain column: each change of the voices makes the rows anew, and rows made anew
            // inside a layout can be taken down while it places them.
            Column {
                width: list.availableWidth
                spacing: 8

                Repeater {
                    model: root.model.builtInVoiceList || []
                    delegate: voiceRow
                }

                Text {
                    objectName: "customTitle"
                    visible: (root.model.customVoiceList || []).length > 0
                    width: parent.width
                    topPadding: 7
                    text: qsTr("Your voices")
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.Bold
                    color: TalvoroColor.mutedInk
                }

                Repeater {
                    model: root.model.customVoiceList || []
                    delegate: voiceRow
                }
            }
        }
    }

    Component {
        id: voiceRow

        Rectangle {
            id: row

            required property var modelData
            readonly property bool isSelected: root.model.selectedVoiceID === modelData.id
            readonly property bool isPlaying: root.isPlaying(modelData)

            objectName: "voiceRow"
            width: list.availableWidth
            implicitHeight: Math.max(62, rowContent.implicitHeight)
            height: implicitHeight
            radius: 15
            color: isSelected ? Qt.rgba(TalvoroColor.softBlue.r, TalvoroColor.softBlue.g,
                                        TalvoroColor.softBlue.b, 0.82)
                              : Qt.rgba(1, 1, 1, 0.9)
            border.width: 1
            border.color: isSelected ? Qt.rgba(TalvoroColor.electricBlue.r,
                                               TalvoroColor.electricBlue.g,
                                               TalvoroColor.electricBlue.b, 0.45)
                                     : Qt.rgba(0, 0, 0, 0.05)

            RowLayout {
                id: rowContent
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 12

                T.Button {
                    objectName: "selectionButton"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    onClicked: root.requestVoiceSelection(row.modelData.id)

                    contentItem: RowLayout {
                        spacing: 11

                        VoiceCharacter {
                            Layout.preferredWidth: 42
                            Layout.preferredHeight: 42
                            resource: row.modelData.builtInResource || ""
                        }

                        Text {
                            objectName: "voiceName"
                            Layout.fillWidth: true
                            text: row.modelData.name
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: TalvoroColor.ink
                            elide: Text.ElideRight
                        }

                        SystemSymbol {
                            objectName: "checkmark"
                            visible: row.isSelected
                            Layout.preferredWidth: 12
                            Layout.preferredHeight: 12
                            name: "checkmark"
                            color: TalvoroColor.electricBlue
                        }
                    }
                }

                RoundSymbolButton {
                    objectName: "rowPreview"
                    diameter: 38
                    symbolSize: 12
                    symbol: row.isPlaying ? "pause.fill" : "play.fill"
                    symbolColor: row.isPlaying ? TalvoroColor.white : TalvoroColor.electricBlue
                    fillColor: row.isPlaying ? TalvoroColor.electricBlue : TalvoroColor.softBlue
                    toolTip: row.isPlaying ? qsTr("Pause") : qsTr("Play")
                    onClicked: root.model.playVoice(row.modelData.id)
                }
            }
        }
    }
}
