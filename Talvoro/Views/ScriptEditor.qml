import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Talvoro.Views
import "SpeechLanguageNames.js" as SpeechLanguageNames

// The Studio's script card: the text area bound to the model's script, then the translation
// offer, the accent note and a failed translation, each only when it applies. The page holds the
// translation state and passes it in.
Rectangle {
    id: root

    required property var model
    property bool translationPairIsSupported: false
    property bool isTranslating: false
    property string translationError: ""
    readonly property bool editorIsFocused: textArea.activeFocus
    readonly property bool hasSelectedTake: model.outputURL !== ""
    readonly property real textMinimumHeight: hasSelectedTake ? 150 : 270
    readonly property var suggestion: model.translationSuggestion
    readonly property bool hasSuggestion: suggestion !== undefined && suggestion !== null
                                          && suggestion.source !== undefined
    readonly property var accentContext: model.voiceAccentContext
    readonly property bool hasAccentNote: accentContext !== undefined && accentContext !== null
                                          && accentContext.referenceLanguage !== undefined

    signal translateRequested(var suggestion)

    function giveUpFocus() {
        textArea.focus = false
    }

    implicitHeight: Math.max(hasSelectedTake ? 190 : 320, rows.implicitHeight)
    radius: 18
    color: Qt.rgba(1, 1, 1, 0.92)
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.06)

    ColumnLayout {
        id: rows
        anchors.fill: parent
        spacing: 0

        Item {
            objectName: "textRegion"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: root.textMinimumHeight
            implicitHeight: Math.max(Layout.minimumHeight, textArea.implicitHeight)

            Text {
                objectName: "placeholder"
                x: 17
                y: 18
                visible: root.model.targetText === "" && !textArea.activeFocus
                text: qsTr("What should it say?")
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: TalvoroColor.mutedInk
                opacity: 0.5
            }

            FormTextArea {
                id: textArea
                objectName: "scriptEditor"
                anchors.fill: parent
                padding: 12
                background: null
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 18
                color: TalvoroColor.ink
                selectByMouse: true
                enabled: !root.model.isGenerationLocked
                text: root.model.targetText
                onTextChanged: {
                    if (text !== root.model.targetText)
                        root.model.targetText = text
                }
            }
        }

        ColumnLayout {
            objectName: "suggestionRow"
            Layout.fillWidth: true
            spacing: 0
            visible: root.translationPairIsSupported && root.hasSuggestion

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(0, 0, 0, 0.1)
                opacity: 0.45
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.minimumHeight: 46
                spacing: 10

                SystemSymbol {
                    Layout.preferredWidth: 14
                    Layout.preferredHeight: 14
                    name: "translate"
                    color: TalvoroColor.electricBlue
                }

                Text {
                    objectName: "suggestionText"
                    Layout.fillWidth: true
                    text: root.hasSuggestion
                          ? ViewSupport.format(qsTr("Translate %@ to %@?"), [
                              SpeechLanguageNames.displayName(root.suggestion.source),
                              SpeechLanguageNames.displayName(root.suggestion.target)])
                          : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: TalvoroColor.mutedInk
                    elide: Text.ElideRight
                }

                T.Button {
                    id: translateButton
                    objectName: "translateButton"
                    enabled: !root.isTranslating && !root.model.isGenerationLocked
                    implicitWidth: Math.max(translateText.implicitWidth, 16)
                    implicitHeight: 24
                    onClicked: root.translateRequested(root.suggestion)

                    contentItem: Item {
                        BusyIndicator {
                            objectName: "translateSpinner"
                            anchors.centerIn: parent
                            visible: root.isTranslating
                            running: visible
                            implicitWidth: 16
                            implicitHeight: 16
                        }

                        Text {
                            id: translateText
                            anchors.centerIn: parent
                            visible: !root.isTranslating
                            text: qsTr("Translate")
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            font.weight: Font.Bold
                            color: TalvoroColor.electricBlue
                        }
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "accentNote"
            Layout.fillWidth: true
            spacing: 0
            visible: root.hasAccentNote

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(0, 0, 0, 0.1)
                opacity: 0.35
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.minimumHeight: 38
                spacing: 6

                SystemSymbol {
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                    name: "info.circle"
                    color: TalvoroColor.mutedInk
                }

                Text {
                    objectName: "accentText"
                    Layout.fillWidth: true
                    text: root.hasAccentNote
                          ? ViewSupport.format(
                              qsTr("Reference voice: %@. A slight accent may remain in %@."), [
                              SpeechLanguageNames.displayName(root.accentContext.referenceLanguage),
                              SpeechLanguageNames.displayName(root.accentContext.outputLanguage)])
                          : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 9
                    font.weight: Font.Medium
                    color: TalvoroColor.mutedInk
                }
            }
        }

        ColumnLayout {
            objectName: "translationError"
            Layout.fillWidth: true
            spacing: 0
            visible: root.translationError !== ""

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(0, 0, 0, 0.1)
                opacity: 0.35
            }

            Text {
                objectName: "errorText"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.minimumHeight: 38
                verticalAlignment: Text.AlignVCenter
                text: root.translationError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 9
                font.weight: Font.Medium
                color: Qt.rgba(1, 0.23, 0.19, 0.8)
            }
        }
    }
}
