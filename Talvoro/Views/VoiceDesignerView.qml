import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Talvoro.Views

// The voice designer: a preset, a name, a language, tone and energy, free direction and the
// preview script make one instruction that the model's voice design turns into a new voice.
Item {
    id: root

    required property var model

    // After a voice was created.
    signal didCreateVoice()
    // The back button.
    signal dismissDesigner()

    property string preset: "conversational"
    property string name: "Nova"
    property string language: "english"
    property real warmth: 0.55
    property real energy: 0.45
    property string previewText: VoiceCatalog.designSample("english")
    property string advancedDirection: ""
    property bool showsAdvanced: false
    property string errorMessage: ""
    // The request of the running create action; -1 when none is awaited.
    property int pendingRequest: -1

    readonly property var presets: VoiceCatalog.presets()
    readonly property bool hasModel: root.model.voiceDesignModelURL !== ""

    // The character mark drawn for each preset.
    function characterResource(presetID) {
        const marks = { conversational: "milo", narrator: "rowan", luminous: "nami", cinematic: "alma" }
        return marks[presetID] ?? ""
    }

    function completeInstruction() {
        return VoiceCatalog.designInstruction(root.preset, root.warmth, root.energy,
                                              root.advancedDirection)
    }

    function selectPreset(entry) {
        root.preset = entry.id
        root.name = entry.defaultName
    }

    function selectLanguage(value) {
        if (value === root.language)
            return
        root.language = value
        root.previewText = VoiceCatalog.designSample(value)
    }

    function createVoice() {
        root.errorMessage = ""
        root.pendingRequest = root.model.createDesignedVoice(root.name, root.completeInstruction(),
                                                             root.previewText, root.language)
    }

    function chooseFolder() {
        if (root.model.mayChooseModelFolder())
            folderDialog.open()
    }

    Connections {
        target: root.model

        function onOperationFinished(request, succeeded, message, result) {
            if (request !== root.pendingRequest)
                return
            root.pendingRequest = -1
            if (succeeded)
                root.didCreateVoice()
            else
                root.errorMessage = message
        }
    }

    FolderDialog {
        id: folderDialog
        currentFolder: ViewSupport.homeFolder()
        title: qsTr("Choose a Qwen3-TTS VoiceDesign model folder")
        onAccepted: root.model.useVoiceDesignModelFolder(folderDialog.selectedFolder.toString())
    }

    // A titled box around a field.
    component DesignerField: ColumnLayout {
        id: field

        property string title
        default property alias content: box.data

        spacing: 7

        Text {
            text: field.title.toUpperCase()
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.Bold
            color: TalvoroColor.mutedInk
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 46
            radius: 12
            color: TalvoroColor.canvas

            Item {
                id: box
                anchors.fill: parent
                anchors.leftMargin: 13
                anchors.rightMargin: 13
            }
        }
    }

    // A slider from 0 to 1 under its title and the captions of its two ends.
    component TuningSlider: ColumnLayout {
        id: tuning

        property string title
        property string leftCaption
        property string rightCaption
        property alias value: slider.value

        spacing: 7

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: tuning.title
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: TalvoroColor.mutedInk
            }
            Item {
                Layout.fillWidth: true
            }
            Text {
                text: tuning.leftCaption + " — " + tuning.rightCaption
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: TalvoroColor.mutedInk
            }
        }
        Slider {
            id: slider
            Layout.fillWidth: true
            from: 0
            to: 1
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 20

        PageHeader {
            Layout.fillWidth: true
            title: qsTr("Voice Designer")

            SecondaryButtonStyle {
                id: backButton
                objectName: "backButton"
                text: qsTr("Voices")
                onClicked: root.dismissDesigner()
                contentItem: Row {
                    spacing: 6
                    SystemSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 7
                        height: 12
                        name: "chevron.left"
                        color: TalvoroColor.electricBlue
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: backButton.text
                        font: backButton.font
                        textFormat: Text.PlainText
                        color: TalvoroColor.electricBlue
                    }
                }
            }
        }

        Flickable {
            id: scroll

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: form.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: form

                width: Math.min(scroll.width, 880)
                spacing: 24

                ColumnLayout {
                    spacing: 7
                    Text {
                        text: qsTr("Create a voice from an idea.")
                        textFormat: Text.PlainText
                        font.pixelSize: 22
                        font.weight: Font.Bold
                        color: TalvoroColor.ink
                    }
                    Text {
                        Layout.fillWidth: true
                        text: qsTr("Choose a character, tune the feeling, and Talvoro designs an original voice locally.")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: TalvoroColor.mutedInk
                    }
                }

                Grid {
                    id: presetGrid
                    objectName: "presetGrid"

                    readonly property real cardWidth: (width - columnSpacing * (columns - 1)) / columns

                    Layout.fillWidth: true
                    columns: Math.max(1, Math.floor((width + 12) / (170 + 12)))
                    columnSpacing: 12
                    rowSpacing: 12

                    Repeater {
                        model: root.presets

                        AbstractButton {
                            id: card

                            required property var modelData
                            readonly property bool selected: modelData.id === root.preset

                            objectName: "preset_" + modelData.id
                            width: presetGrid.cardWidth
                            implicitHeight: Math.max(132, cardContent.implicitHeight) + 32
                            padding: 16
                            onClicked: root.selectPreset(modelData)
                            background: Rectangle {
                                radius: 18
                                color: card.selected ? Qt.rgba(204 / 255, 227 / 255, 1, 0.78)
                                                     : Qt.rgba(1, 1, 1, 0.88)
                                border.width: 1
                                border.color: card.selected ? Qt.rgba(0, 104 / 255, 1, 0.55)
                                                            : Qt.rgba(0, 0, 0, 0.05)
                            }
                            contentItem: ColumnLayout {
                                id: cardContent

                                spacing: 10

                                VoiceCharacter {
                                    objectName: "mark"
                                    Layout.preferredWidth: 52
                                    Layout.preferredHeight: 52
                                    resource: root.characterResource(card.modelData.id)
                                }
                                Text {
                                    text: card.modelData.title
                                    textFormat: Text.PlainText
                                    font.pixelSize: 13
                                    font.weight: Font.Bold
                                    color: TalvoroColor.ink
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: card.modelData.subtitle
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    font.pixelSize: 10
                                    color: TalvoroColor.mutedInk
                                }
                                Item {
                                    Layout.fillHeight: true
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: tuningRow.implicitHeight + 40
                    radius: 20
                    color: Qt.rgba(1, 1, 1, 0.9)

                    RowLayout {
                        id: tuningRow

                        anchors.fill: parent
                        anchors.margins: 20
                        spacing: 18

                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            Layout.maximumWidth: 330
                            Layout.preferredWidth: 330
                            spacing: 18

                            DesignerField {
                                Layout.fillWidth: true
                                title: qsTr("Voice name")

                                TextField {
                                    objectName: "nameField"
                                    anchors.fill: parent
                                    placeholderText: qsTr("Voice name")
                                    text: root.name
                                    onTextEdited: root.name = text
                                    background: Item {}
                                }
                            }

                            DesignerField {
                                Layout.fillWidth: true
                                title: qsTr("Language")

                                ComboBox {
                                    objectName: "languagePicker"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width
                                    model: VoiceCatalog.speechLanguages(false)
                                    textRole: "name"
                                    valueRole: "value"
                                    currentIndex: count > 0 ? indexOfValue(root.language) : -1
                                    onActivated: root.selectLanguage(currentValue)
                                }
                            }

                            TuningSlider {
                                objectName: "toneSlider"
                                Layout.fillWidth: true
                                title: qsTr("Tone")
                                leftCaption: qsTr("Clear")
                                rightCaption: qsTr("Warm")
                                value: root.warmth
                                onValueChanged: root.warmth = value
                            }

                            TuningSlider {
                                objectName: "energySlider"
                                Layout.fillWidth: true
                                title: qsTr("Energy")
                                leftCaption: qsTr("Calm")
                                rightCaption: qsTr("Lively")
                                value: root.energy
                                onValueChanged: root.energy = value
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0

                                AbstractButton {
                                    id: disclosure
                                    objectName: "advancedToggle"
                                    Layout.fillWidth: true
                                    implicitHeight: 22
                                    onClicked: root.showsAdvanced = !root.showsAdvanced
                                    contentItem: Text {
                                        text: (root.showsAdvanced ? "▾ " : "▸ ") + qsTr("Advanced direction")
                                        textFormat: Text.PlainText
                                        font.pixelSize: 11
                                        font.weight: Font.DemiBold
                                        color: TalvoroColor.ink
                                        verticalAlignment: Text.AlignVCenter
                                    }
                                }

                                ColumnLayout {
                                    Layout.fillWidth: true
                                    visible: root.showsAdvanced
                                    spacing: 4

                                    FormTextArea {
                                        objectName: "advancedEditor"
                                        Layout.fillWidth: true
                                        Layout.topMargin: 10
                                        Layout.minimumHeight: 100
                                        padding: 8
                                        wrapMode: TextEdit.Wrap
                                        textFormat: TextEdit.PlainText
                                        font.pixelSize: 13
                                        text: root.advancedDirection
                                        onTextChanged: root.advancedDirection = text
                                        background: Rectangle {
                                            radius: 12
                                            color: TalvoroColor.canvas
                                        }
                                    }
                                    Text {
                                        Layout.fillWidth: true
                                        text: qsTr("Describe age, pitch, accent, texture, pacing or emotion in natural language.")
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 10
                                        color: TalvoroColor.mutedInk
                                    }
                                }
                            }
                        }

                        // Takes the width left beside the tuning column whatever its text: the
                        // wrapping editor's natural width follows its width, and the row would lay
                        // itself out again and again for it.
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            Layout.preferredWidth: 0
                            spacing: 12

                            Text {
                                text: qsTr("Preview script").toUpperCase()
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                font.weight: Font.Bold
                                color: TalvoroColor.electricBlue
                            }
                            FormTextArea {
                                objectName: "previewEditor"
                                Layout.fillWidth: true
                                Layout.minimumHeight: 205
                                padding: 10
                                wrapMode: TextEdit.Wrap
                                textFormat: TextEdit.PlainText
                                font.pixelSize: 17
                                text: root.previewText
                                onTextChanged: root.previewText = text
                                background: Rectangle {
                                    radius: 14
                                    color: TalvoroColor.canvas
                                }
                            }
                            RowLayout {
                                spacing: 5
                                SystemSymbol {
                                    Layout.preferredWidth: 11
                                    Layout.preferredHeight: 12
                                    name: "checkmark.shield"
                                    color: TalvoroColor.mutedInk
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: qsTr("This exact text becomes the voice reference for accurate cloning.")
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 10
                                    color: TalvoroColor.mutedInk
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "modelRequired"
                    Layout.fillWidth: true
                    visible: !root.hasModel
                    implicitHeight: modelRow.implicitHeight + 32
                    radius: 16
                    color: Qt.rgba(204 / 255, 227 / 255, 1, 0.52)

                    RowLayout {
                        id: modelRow

                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 14

                        SystemSymbol {
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            name: "externaldrive.badge.questionmark"
                            color: TalvoroColor.ink
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            Text {
                                text: qsTr("VoiceDesign model required")
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: TalvoroColor.ink
                            }
                            Text {
                                Layout.fillWidth: true
                                text: qsTr("Choose the local Qwen3-TTS VoiceDesign folder to enable original voice creation.")
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 10
                                color: TalvoroColor.mutedInk
                            }
                        }
                        SecondaryButtonStyle {
                            objectName: "chooseFolderButton"
                            text: qsTr("Choose folder")
                            onClicked: root.chooseFolder()
                        }
                    }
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

                RowLayout {
                    Layout.fillWidth: true

                    SystemSymbol {
                        Layout.preferredWidth: 9
                        Layout.preferredHeight: 11
                        name: "lock.fill"
                        color: TalvoroColor.mutedInk
                    }
                    Text {
                        text: qsTr("100% local")
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: TalvoroColor.mutedInk
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Button {
                        id: createButton
                        objectName: "createButton"
                        enabled: root.hasModel && !root.model.isDesigningVoice
                        opacity: root.hasModel ? 1 : 0.35
                        text: root.model.isDesigningVoice ? qsTr("Designing two takes…")
                                                          : qsTr("Create this voice")
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        leftPadding: 24
                        rightPadding: 24
                        implicitHeight: 54
                        onClicked: root.createVoice()
                        background: Rectangle {
                            radius: height / 2
                            color: TalvoroColor.electricBlue
                        }
                        contentItem: Row {
                            spacing: 9
                            BusyIndicator {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: root.model.isDesigningVoice
                                running: visible
                                width: 16
                                height: 16
                            }
                            SystemSymbol {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: !root.model.isDesigningVoice
                                width: 15
                                height: 15
                                name: "wand.and.sparkles"
                                color: TalvoroColor.white
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: createButton.text
                                font: createButton.font
                                textFormat: Text.PlainText
                                color: TalvoroColor.white
                            }
                        }
                    }
                }
            }
        }
    }
}
