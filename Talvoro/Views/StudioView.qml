import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Talvoro.Views
import "SpeechLanguageNames.js" as SpeechLanguageNames

// The Studio page: the voice picker, the script editor and the takes in a scrolling column, and
// under it the generation bar with the status, the delivery button and "Create speech".
Item {
    id: root

    required property var model
    required property var requestVoiceCreator
    required property var requestVoiceSelection
    // The translation facility: status(source, target, answer(status)) answering "installed",
    // "supported" or "unsupported", and translate(text, source, target, done(succeeded, text)).
    // Without one no pair is supported, so no suggestion shows.
    property var translator: null
    property var launchArguments: Qt.application.arguments

    property bool showsDeliverySettings: false
    property bool showsVoicePicker: false
    property var translationConfiguration: null
    property bool translationPairIsSupported: false
    property string pendingTranslationText: ""
    property bool isTranslating: false
    property string translationError: ""
    readonly property bool editorIsFocused: editor.editorIsFocused

    // Answers that arrive after a newer check or translation started, or after the page went,
    // change nothing.
    property int availabilityCheck: 0
    property int translationRun: 0
    property bool isShown: true

    // Which form the status area takes in a phase: "progress", "text", "failure" or "empty".
    function statusForm(phaseKind) {
        switch (phaseKind) {
        case "generating":
            return "progress"
        case "preparing":
        case "transcribing":
        case "complete":
            return "text"
        case "failed":
            return "failure"
        default:
            return "empty"
        }
    }

    // The progress as a whole percentage, halves rounded away from zero.
    function percentText(progress) {
        return (Math.sign(progress) * Math.round(Math.abs(progress) * 100)) + "%"
    }

    function refreshTranslationAvailability() {
        const check = ++availabilityCheck
        translationPairIsSupported = false
        translationError = ""
        const suggestion = model.translationSuggestion
        if (!suggestion || suggestion.source === undefined)
            return
        const source = SpeechLanguageNames.localeLanguage(suggestion.source)
        const target = SpeechLanguageNames.localeLanguage(suggestion.target)
        if (source === "" || target === "" || !translator)
            return
        translator.status(source, target, status => {
            if (check !== availabilityCheck || !isShown)
                return
            translationPairIsSupported = status === "installed" || status === "supported"
        })
    }

    function translateCurrentText(suggestion) {
        const source = SpeechLanguageNames.localeLanguage(suggestion.source)
        const target = SpeechLanguageNames.localeLanguage(suggestion.target)
        if (source === "" || target === "")
            return
        pendingTranslationText = model.targetText
        translationError = ""
        isTranslating = true
        translationConfiguration = { source: source, target: target }
        runTranslation(translationConfiguration)
    }

    // The translation session's action for a configuration just set.
    function runTranslation(configuration) {
        const run = ++translationRun
        if (!translator) {
            translationFinished(run, false, "")
            return
        }
        translator.translate(pendingTranslationText, configuration.source, configuration.target,
                             (succeeded, text) => translationFinished(run, succeeded, text))
    }

    function translationFinished(run, succeeded, text) {
        if (run !== translationRun || !isShown)
            return
        if (succeeded) {
            model.targetText = text
            translationError = ""
        } else {
            translationError = qsTr("This text could not be translated.")
        }
        isTranslating = false
    }

    onShowsDeliverySettingsChanged: showsDeliverySettings ? deliveryPopover.open() : deliveryPopover.close()
    Component.onCompleted: refreshTranslationAvailability()
    Component.onDestruction: isShown = false

    Connections {
        target: root.model

        function onTranslationSuggestionChanged() {
            root.refreshTranslationAvailability()
        }

        function onIsGenerationLockedChanged() {
            if (root.model.isGenerationLocked) {
                root.showsVoicePicker = false
                root.showsDeliverySettings = false
                editor.giveUpFocus()
            }
        }
    }

    ColumnLayout {
        width: Math.min(parent.width - 60, 820)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 30
        anchors.bottomMargin: 30
        spacing: 20

        PageHeader {
            Layout.fillWidth: true
            title: qsTr("Studio")
            symbol: "lock.fill"
        }

        ScrollView {
            id: scroll
            objectName: "scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            // Never sideways: an idle horizontal bar would lie over the last take's controls.
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            // Scrolls so that a control the keyboard reaches shows whole, with a little room.
            function reveal(item) {
                if (!item || !item.visualFocus || !scrollContent.contains(scrollContent.mapFromItem(item, 0, 0)))
                    return
                const flickable = scroll.contentItem
                const room = 12
                const top = item.mapToItem(scrollContent, 0, 0).y - room
                const bottom = top + item.height + 2 * room
                if (top < flickable.contentY)
                    flickable.contentY = Math.max(0, top)
                else if (bottom > flickable.contentY + flickable.height)
                    flickable.contentY = Math.max(0, Math.min(flickable.contentHeight - flickable.height,
                                                              bottom - flickable.height))
            }

            Connections {
                target: root.Window.window
                function onActiveFocusItemChanged() { scroll.reveal(root.Window.activeFocusItem) }
            }

            ColumnLayout {
                id: scrollContent
                width: scroll.availableWidth
                spacing: 20

                VoicePicker {
                    id: voicePicker
                    objectName: "voicePicker"
                    Layout.fillWidth: true
                    z: 20
                    model: root.model
                    requestVoiceCreator: root.requestVoiceCreator
                    requestVoiceSelection: root.requestVoiceSelection
                    launchArguments: root.launchArguments
                    showsVoicePicker: root.showsVoicePicker
                    onShowsVoicePickerRequested: shows => root.showsVoicePicker = shows
                }

                ScriptEditor {
                    id: editor
                    objectName: "editor"
                    Layout.fillWidth: true
                    model: root.model
                    translationPairIsSupported: root.translationPairIsSupported
                    isTranslating: root.isTranslating
                    translationError: root.translationError
                    onTranslateRequested: suggestion => root.translateCurrentText(suggestion)
                }

                Loader {
                    objectName: "takes"
                    Layout.fillWidth: true
                    active: root.model.outputURLs.length > 0
                    visible: active
                    sourceComponent: OutputTracksView {
                        model: root.model
                    }
                }
            }
        }

        // A failure reads as an error, as in the sheets, in full and across the page.
        Text {
            objectName: "failureText"
            Layout.fillWidth: true
            visible: root.statusForm(root.model.phaseKind) === "failure"
            text: root.model.statusLabel
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: "red"
        }

        RowLayout {
            objectName: "generationBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 54
            Layout.maximumHeight: 54
            spacing: 10

            readonly property string form: root.statusForm(root.model.phaseKind)

            // It gives way before the buttons do: in a narrow window the label is cut short and
            // the bar narrows, so that the bar never runs past the page.
            ColumnLayout {
                objectName: "progressStatus"
                visible: parent.form === "progress"
                Layout.fillWidth: true
                Layout.minimumWidth: 120
                Layout.maximumWidth: implicitWidth
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Text {
                        objectName: "progressLabel"
                        Layout.fillWidth: true
                        text: root.model.statusLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: TalvoroColor.ink
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }

                    Text {
                        objectName: "percentage"
                        text: root.percentText(root.model.generationProgress)
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.family: "monospace"
                        color: TalvoroColor.electricBlue
                    }
                }

                ProgressBar {
                    objectName: "progressBar"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 230
                    Layout.preferredWidth: 230
                    from: 0
                    to: 1
                    value: root.model.generationProgress
                    palette.highlight: TalvoroColor.electricBlue
                    Accessible.name: qsTr("Generation progress")
                }
            }

            Text {
                objectName: "statusText"
                visible: parent.form === "text"
                Layout.fillWidth: true
                text: root.model.statusLabel
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: TalvoroColor.mutedInk
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }

            Item {
                Layout.fillWidth: true
            }

            T.Button {
                id: deliveryButton
                objectName: "deliveryButton"
                enabled: !root.model.isGenerationLocked
                implicitWidth: deliveryLabel.implicitWidth + 30
                implicitHeight: 46
                onClicked: root.showsDeliverySettings = !root.showsDeliverySettings

                background: Rectangle {
                    radius: height / 2
                    color: Qt.rgba(1, 1, 1, 0.92)

                    FocusRing {
                        shapeRadius: parent.radius
                        visible: deliveryButton.visualFocus
                    }
                }

                contentItem: Item {
                    Row {
                        id: deliveryLabel
                        anchors.centerIn: parent
                        spacing: 7

                        SystemSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 12
                            name: "character.bubble"
                            color: TalvoroColor.ink
                        }

                        Text {
                            objectName: "languageLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.model.detectedLanguageLabel
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            color: TalvoroColor.ink
                        }

                        Item {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 5
                            height: 16

                            Rectangle {
                                anchors.centerIn: parent
                                width: 1
                                height: 16
                                color: Qt.rgba(0, 0, 0, 0.1)
                            }
                        }

                        SystemSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 12
                            name: "waveform.path"
                            color: TalvoroColor.ink
                        }

                        Text {
                            objectName: "styleLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.model.deliveryStyleLabel
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            color: TalvoroColor.ink
                        }
                    }
                }

                Popup {
                    id: deliveryPopover
                    objectName: "deliveryPopover"
                    x: (deliveryButton.width - width) / 2
                    y: -height - 10
                    padding: 0
                    // The keyboard goes in with it, so that Tab walks its controls and Escape
                    // closes it, giving the keyboard back to the button.
                    focus: true
                    closePolicy: Popup.CloseOnPressOutsideParent
                    onClosed: root.showsDeliverySettings = false

                    background: Rectangle {
                        radius: 12
                        color: TalvoroColor.white
                        border.color: Qt.rgba(0, 0, 0, 0.08)

                        // The arrow on the bottom edge, pointing at the button.
                        Rectangle {
                            width: 14
                            height: 14
                            rotation: 45
                            color: TalvoroColor.white
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.verticalCenter: parent.bottom
                            z: -1
                        }
                    }

                    contentItem: DeliverySettingsView {
                        model: root.model
                        enabled: !root.model.isGenerationLocked
                        focus: true
                        Keys.onEscapePressed: {
                            deliveryPopover.close()
                            // The reason set again: the closing popup hands the keyboard on
                            // with one of its own, which would hide the button's ring.
                            deliveryButton.forceActiveFocus(Qt.TabFocusReason)
                            deliveryButton.focusReason = Qt.TabFocusReason
                        }
                    }
                }
            }

            T.Button {
                id: createButton
                objectName: "createSpeechButton"
                enabled: root.model.canPrepareGeneration
                opacity: enabled ? 1 : 0.3
                implicitWidth: Math.max(196, createLabel.implicitWidth + 40)
                implicitHeight: 54
                onClicked: root.model.generate()

                readonly property bool isGenerating: root.model.phaseKind === "generating"

                background: Rectangle {
                    radius: height / 2
                    color: TalvoroColor.electricBlue

                    FocusRing {
                        shapeRadius: parent.radius
                        visible: createButton.visualFocus
                    }
                }

                contentItem: Item {
                    Row {
                        id: createLabel
                        anchors.centerIn: parent
                        spacing: 9

                        BusyIndicator {
                            objectName: "createSpinner"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: createButton.isGenerating
                            running: visible
                            implicitWidth: 16
                            implicitHeight: 16
                            palette.dark: TalvoroColor.white
                        }

                        SystemSymbol {
                            objectName: "createSymbol"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !createButton.isGenerating
                            width: 18
                            height: 15
                            name: "waveform"
                            color: TalvoroColor.white
                        }

                        Text {
                            objectName: "createText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: createButton.isGenerating ? qsTr("Creating…") : qsTr("Create speech")
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            color: TalvoroColor.white
                        }
                    }
                }
            }
        }
    }
}
