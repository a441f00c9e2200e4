import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// One voice of the Voices page: its mark, name, description and languages, its preview on a
// waveform in the language picked here, its menu and the button that makes it the active voice.
// Playback is the model's: the card asks it to play or seek and shows what it reports.
Rectangle {
    id: root

    required property var model
    // An entry of the model's voice list.
    required property var voice
    property bool isSelected: false

    signal select()
    signal edit()
    signal remove()

    property real duration: 0
    property string selectedPreviewLanguageCode: ""
    property bool confirmsDeletion: false

    readonly property var languageVariants: root.variantsOf(root.voice)
    readonly property string effectivePreviewLanguageCode: root.effectiveCode(
        root.selectedPreviewLanguageCode, root.model.previewLanguageCode, root.languageVariants)
    readonly property string audioURL: root.model.voicePreviewURL(root.voice.id,
                                                                  root.effectivePreviewLanguageCode)
    readonly property bool isActive: root.model.playingVoiceID === root.voice.id
    readonly property bool isPlaying: root.isActive && root.model.isPlaying
    readonly property real progress: root.isActive && root.model.playbackDuration > 0
                                     ? root.model.playbackCurrentTime / root.model.playbackDuration : 0

    // The interface-language code of a variant's language; "" for the languages without one.
    function appLanguageCode(language) {
        const codes = { english: "en", french: "fr", spanish: "es", japanese: "ja" }
        return codes[language] ?? ""
    }

    // The stored variants, else one native variant of a native language that is a speech language.
    function variantsOf(voice) {
        if (voice.languageVariants && voice.languageVariants.length > 0)
            return voice.languageVariants
        if (VoiceCatalog.languageName(voice.nativeLanguage ?? "") !== "")
            return [{ language: voice.nativeLanguage, accentLanguage: "", isNative: true }]
        return []
    }

    // The user's pick, else the interface language when a variant speaks it, else the first
    // variant's code, else the interface language.
    function effectiveCode(selected, interfaceCode, variants) {
        if (selected !== "")
            return selected
        if (variants.some(variant => appLanguageCode(variant.language) === interfaceCode))
            return interfaceCode
        if (variants.length > 0 && appLanguageCode(variants[0].language) !== "")
            return appLanguageCode(variants[0].language)
        return interfaceCode
    }

    function languageVariantLabel(variant) {
        const known = VoiceCatalog.languageName(variant.language)
        const name = known !== "" ? known : variant.language
        if (variant.isNative)
            return VoiceCatalog.fill(qsTr("%@ · native"), [name])
        const accent = VoiceCatalog.languageName(variant.accentLanguage ?? "")
        if (accent !== "")
            return VoiceCatalog.fill(qsTr("%1$@ · %2$@ accent"), [name, accent])
        return name
    }

    // Whole seconds as "m:ss"; negative times show 0:00.
    function formatTime(seconds) {
        const whole = Math.max(Math.floor(seconds), 0)
        const rest = whole % 60
        return Math.floor(whole / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }

    function description() {
        if (root.voice.cardDescription)
            return qsTranslate("", root.voice.cardDescription)
        return root.voice.isBuiltIn ? qsTr("Talvoro voice") : qsTr("Personal voice")
    }

    function choosePreviewLanguage(code) {
        if (code === root.effectivePreviewLanguageCode)
            return
        root.model.stopAudioPlayback()
        root.selectedPreviewLanguageCode = code
        root.duration = 0
    }

    function readDuration() {
        const length = root.audioURL === "" ? -1 : VoiceCatalog.audioDuration(root.audioURL)
        if (length >= 0)
            root.duration = length
    }

    // A language pill; a button only when it can choose the preview.
    component MetadataPill: AbstractButton {
        id: pill

        property bool isSelected: false
        property bool isButton: false
        property string toolTip

        enabled: pill.isButton
        implicitWidth: label.implicitWidth + 20
        implicitHeight: 26
        ToolTip.visible: pill.isButton && pill.hovered
        ToolTip.text: pill.toolTip
        ToolTip.delay: 600

        contentItem: Text {
            id: label
            text: pill.text
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: pill.isSelected ? TalvoroColor.white : TalvoroColor.electricBlue
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: height / 2
            color: pill.isSelected ? TalvoroColor.electricBlue : TalvoroColor.softBlue
        }
    }

    // Read after the change that moved the file has run to its end, as a task would. The card's
    // own timer, so that a card taken down meanwhile (the voice list changed again) reads nothing.
    onAudioURLChanged: durationReading.restart()
    Component.onCompleted: readDuration()

    Timer {
        id: durationReading
        interval: 0
        onTriggered: root.readDuration()
    }

    implicitWidth: 260
    implicitHeight: content.implicitHeight + 36
    radius: 18
    color: Qt.rgba(1, 1, 1, 0.9)
    border.width: 1
    border.color: root.isSelected ? Qt.rgba(0, 104 / 255, 1, 0.4) : Qt.rgba(0, 0, 0, 0.06)

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 18
        spacing: 14

        RowLayout {
            Layout.fillWidth: true

            VoiceCharacter {
                Layout.preferredWidth: 58
                Layout.preferredHeight: 58
                resource: root.voice.builtInResource ?? ""
            }

            Item {
                Layout.fillWidth: true
            }

            Button {
                objectName: "playButton"
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                onClicked: {
                    if (root.audioURL !== "")
                        root.model.playVoice(root.voice.id, root.effectivePreviewLanguageCode)
                }
                background: Rectangle {
                    radius: 20
                    color: TalvoroColor.electricBlue
                }
                contentItem: Item {
                    SystemSymbol {
                        objectName: "playSymbol"
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        name: root.isPlaying ? "pause.fill" : "play.fill"
                        color: TalvoroColor.white
                    }
                }
            }

            Button {
                id: menuButton
                objectName: "menuButton"
                visible: !root.voice.isBuiltIn
                enabled: !root.model.isGenerationLocked
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                flat: true
                onClicked: voiceMenu.open()
                background: Item {}
                contentItem: Item {
                    SystemSymbol {
                        objectName: "menuSymbol"
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        name: "ellipsis"
                        color: menuButton.enabled ? TalvoroColor.ink : TalvoroColor.mutedInk
                    }
                }

                Menu {
                    id: voiceMenu
                    objectName: "voiceMenu"
                    y: menuButton.height

                    MenuItem {
                        objectName: "editItem"
                        text: qsTr("Edit")
                        onTriggered: root.edit()
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "deleteItem"
                        text: qsTr("Delete")
                        onTriggered: root.confirmsDeletion = true
                    }
                }
            }
        }

        Text {
            objectName: "name"
            Layout.fillWidth: true
            text: root.voice.name
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: TalvoroColor.ink
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        Text {
            objectName: "description"
            Layout.fillWidth: true
            text: root.description()
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        // Three or more languages show as their number; one or two as pills, in a row when they fit.
        Flow {
            objectName: "languages"
            Layout.fillWidth: true
            visible: root.languageVariants.length > 0
            spacing: 7

            MetadataPill {
                objectName: "languageCount"
                visible: root.languageVariants.length >= 3
                text: VoiceCatalog.fill(qsTr("%d languages"), [String(root.languageVariants.length)])
            }

            Repeater {
                model: root.languageVariants.length < 3 ? root.languageVariants : []

                MetadataPill {
                    required property var modelData
                    readonly property string code: root.appLanguageCode(modelData.language)

                    objectName: "languagePill"
                    text: root.languageVariantLabel(modelData)
                    isButton: code !== "" && root.languageVariants.length > 1
                    isSelected: isButton && code === root.effectivePreviewLanguageCode
                    toolTip: qsTr("Play this language preview")
                    onClicked: root.choosePreviewLanguage(code)
                }
            }
        }

        RowLayout {
            objectName: "playbackRow"
            Layout.fillWidth: true
            visible: root.audioURL !== ""
            spacing: 9

            WaveformView {
                objectName: "waveform"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                url: root.audioURL
                progress: root.progress
                isPlaying: root.isPlaying
                seekable: true
                onSeek: position => root.model.seekVoice(root.voice.id, position,
                                                         root.effectivePreviewLanguageCode)
            }

            Text {
                objectName: "time"
                Layout.preferredWidth: 76
                horizontalAlignment: Text.AlignRight
                text: root.isActive
                      ? root.formatTime(root.model.playbackCurrentTime) + " / "
                        + root.formatTime(root.model.playbackDuration)
                      : root.formatTime(0) + " / " + root.formatTime(root.duration)
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.family: "monospace"
                font.weight: Font.Medium
                color: TalvoroColor.mutedInk
            }
        }

        Button {
            id: selectionButton
            objectName: "selectionButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            enabled: !root.model.isGenerationLocked
            text: root.isSelected ? qsTr("Selected") : qsTr("Use this voice")
            font.pixelSize: 11
            font.weight: Font.DemiBold
            onClicked: root.select()
            background: Rectangle {
                radius: height / 2
                color: root.isSelected ? Qt.rgba(204 / 255, 227 / 255, 1, 0.62) : TalvoroColor.electricBlue
                opacity: selectionButton.enabled ? 1 : 0.5
            }
            contentItem: Text {
                text: selectionButton.text
                font: selectionButton.font
                textFormat: Text.PlainText
                color: root.isSelected ? TalvoroColor.electricBlue : TalvoroColor.white
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    onConfirmsDeletionChanged: {
        if (root.confirmsDeletion)
            deleteConfirmation.open()
    }

    Alert {
        id: deleteConfirmation
        objectName: "deleteConfirmation"
        width: 380
        title: qsTr("Delete this voice?")
        onClosed: root.confirmsDeletion = false

        contentItem: Text {
            objectName: "deleteMessage"
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: VoiceCatalog.fill(
                      qsTr("The original recording and previews for %@ will be permanently deleted."),
                      [root.voice.name])
        }

        footer: DialogButtonBox {
            Button {
                objectName: "cancelDelete"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmDelete"
                text: qsTr("Delete")
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    root.confirmsDeletion = false
                    root.remove()
                }
            }
        }
    }
}
