import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The Voices page: the built-in voices and the user's own as cards, cloning (the window's sheet),
// designing (the designer in place of the page) and the edit sheet of a voice.
Item {
    id: root

    required property var model
    // Given by the window: opens the clone-voice sheet.
    property var requestVoiceCreator: function() {}
    // Given by the window: asks for the voice with this id to become the active voice.
    property var requestVoiceSelection: function(voiceID) {}

    property var editingVoice: null
    property bool showsDesigner: false

    // The voice of the sheet last presented; kept while the sheet goes away.
    property var sheetVoice: null

    onEditingVoiceChanged: {
        if (root.editingVoice !== null) {
            root.sheetVoice = root.editingVoice
            editSheet.open()
        }
    }

    // A section's title and subtitle, both already localised.
    component VoiceSectionTitle: RowLayout {
        id: sectionTitle

        property string title
        property string subtitle

        spacing: 8

        Text {
            objectName: "sectionTitle"
            Layout.alignment: Qt.AlignBaseline
            text: sectionTitle.title
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: TalvoroColor.ink
        }
        Text {
            objectName: "sectionSubtitle"
            Layout.alignment: Qt.AlignBaseline
            text: sectionTitle.subtitle
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }
        Item {
            Layout.fillWidth: true
        }
    }

    // Cards in as many columns of at least 220 points as fit, 14 apart.
    component VoiceGrid: Grid {
        id: grid

        property var voices: []
        readonly property real cardWidth: (grid.width - grid.columnSpacing * (grid.columns - 1))
                                          / grid.columns

        columns: Math.max(1, Math.floor((grid.width + grid.columnSpacing) / (220 + grid.columnSpacing)))
        columnSpacing: 14
        rowSpacing: 14

        Repeater {
            model: grid.voices

            // The card sits in a holder, so that the card's own `model` is never a delegate role.
            Item {
                id: holder

                required property var modelData

                width: grid.cardWidth
                height: voiceCard.implicitHeight

                VoiceCard {
                    id: voiceCard
                    objectName: "voiceCard"

                    anchors.fill: parent
                    model: root.model
                    voice: holder.modelData
                    isSelected: holder.modelData.id === root.model.selectedVoiceID
                    onSelect: root.requestVoiceSelection(holder.modelData.id)
                    onEdit: root.editingVoice = holder.modelData
                    onRemove: root.model.deleteVoice(holder.modelData.id)
                }
            }
        }
    }

    Loader {
        objectName: "designer"
        anchors.fill: parent
        active: root.showsDesigner
        sourceComponent: VoiceDesignerView {
            model: root.model
            onDidCreateVoice: root.showsDesigner = false
            onDismissDesigner: root.showsDesigner = false
        }
    }

    ColumnLayout {
        objectName: "gallery"
        anchors.fill: parent
        anchors.margins: 30
        spacing: 20
        visible: !root.showsDesigner

        PageHeader {
            Layout.fillWidth: true
            title: qsTr("Voices")

            SecondaryButtonStyle {
                id: cloneButton
                objectName: "cloneButton"
                text: qsTr("Clone a voice")
                leftPadding: 16
                onClicked: root.requestVoiceCreator()
                contentItem: Row {
                    spacing: 6
                    SystemSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 9
                        height: 12
                        name: "mic.fill"
                        color: TalvoroColor.electricBlue
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: cloneButton.text
                        font: cloneButton.font
                        textFormat: Text.PlainText
                        color: TalvoroColor.electricBlue
                    }
                }
            }

            Item {
                width: 2
                height: 1
            }

            Button {
                id: designButton
                objectName: "designButton"
                text: qsTr("Create a voice")
                font.pixelSize: 13
                font.weight: Font.Bold
                leftPadding: 20
                rightPadding: 20
                implicitHeight: 48
                onClicked: root.showsDesigner = true
                background: Rectangle {
                    radius: height / 2
                    color: TalvoroColor.electricBlue
                }
                contentItem: Row {
                    spacing: 7
                    SystemSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 15
                        height: 15
                        name: "wand.and.sparkles"
                        color: TalvoroColor.white
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: designButton.text
                        font: designButton.font
                        textFormat: Text.PlainText
                        color: TalvoroColor.white
                    }
                }
            }
        }

        Flickable {
            id: scroll

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: sections.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: sections

                width: scroll.width
                spacing: 24

                VoiceSectionTitle {
                    objectName: "builtInTitle"
                    Layout.fillWidth: true
                    title: qsTr("Talvoro voices")
                    subtitle: root.model.builtInVoiceList.length === 1
                              ? qsTr("1 voice")
                              : VoiceCatalog.fill(qsTr("%d voices"),
                                                  [String(root.model.builtInVoiceList.length)])
                }

                VoiceGrid {
                    objectName: "builtInGrid"
                    Layout.fillWidth: true
                    voices: root.model.builtInVoiceList
                }

                VoiceSectionTitle {
                    objectName: "customTitle"
                    Layout.fillWidth: true
                    title: qsTr("Your voices")
                    subtitle: qsTr("Created locally from your recordings")
                }

                VoiceGrid {
                    objectName: "customGrid"
                    Layout.fillWidth: true
                    visible: root.model.customVoiceList.length > 0
                    voices: root.model.customVoiceList
                }

                Button {
                    objectName: "emptyState"
                    Layout.fillWidth: true
                    visible: root.model.customVoiceList.length === 0
                    implicitHeight: Math.max(92, emptyRow.implicitHeight + 36)
                    padding: 18
                    onClicked: root.requestVoiceCreator()
                    background: Rectangle {
                        radius: 18
                        color: Qt.rgba(1, 1, 1, 0.9)
                    }
                    contentItem: RowLayout {
                        id: emptyRow

                        spacing: 14

                        SystemSymbol {
                            Layout.preferredWidth: 24
                            Layout.preferredHeight: 24
                            name: "plus.circle.fill"
                            color: TalvoroColor.electricBlue
                        }
                        ColumnLayout {
                            spacing: 3
                            Text {
                                text: qsTr("Create your first voice")
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: TalvoroColor.electricBlue
                            }
                            Text {
                                text: qsTr("Add a short recording when you want a personal voice.")
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                color: TalvoroColor.mutedInk
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }

    // The sheet has no button to leave it unsaved: Escape or a click beside it closes it.
    Sheet {
        id: editSheet
        objectName: "editSheet"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: root.editingVoice = null

        Loader {
            active: root.editingVoice !== null
            sourceComponent: EditVoiceSheet {
                model: root.model
                voice: root.sheetVoice
                onDismiss: editSheet.close()
            }
        }
    }
}
