import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views
import "SpeechLanguageNames.js" as SpeechLanguageNames

// The delivery popover's content: the speech language, the style and the number of takes of the
// next generation, each written straight into the model, which stores the settings on every
// change.
Pane {
    id: root

    required property var model

    padding: 20
    width: 370
    implicitWidth: 370
    background: null

    // Only while shown, as the popover's content exists only then.
    Connections {
        target: root.model
        enabled: root.visible

        function onLanguageChanged() {
            languageChoice.currentIndex = languageChoice.indexOfValue(root.model.language)
            root.model.persistSettings()
        }

        function onDeliveryAmountChanged() {
            root.model.persistSettings()
        }

        function onTakeCountChanged() {
            takeChoice.currentIndex = takeChoice.indexOfValue(root.model.takeCount)
            root.model.persistSettings()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 18

        Text {
            text: qsTr("Delivery")
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.Bold
            color: TalvoroColor.ink
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                Layout.fillWidth: true
                text: qsTr("Language")
                textFormat: Text.PlainText
            }

            ComboBox {
                id: languageChoice
                objectName: "languageChoice"
                Layout.preferredWidth: 160
                textRole: "name"
                valueRole: "raw"
                model: SpeechLanguageNames.all.map(language => ({
                    raw: language.raw,
                    name: qsTr(language.name)
                }))
                currentIndex: count > 0 ? indexOfValue(root.model.language) : -1
                onActivated: root.model.language = currentValue
            }
        }

        Text {
            objectName: "detectedLine"
            visible: SpeechLanguageNames.isAutomatic(root.model.language)
            text: ViewSupport.format(qsTr("Detected: %@"), [
                SpeechLanguageNames.displayName(root.model.resolvedSpeechLanguage)])
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                Layout.fillWidth: true

                Repeater {
                    model: [qsTr("Stable"), qsTr("Natural"), qsTr("Expressive")]

                    Text {
                        required property int index
                        required property string modelData

                        Layout.fillWidth: true
                        horizontalAlignment: index === 0 ? Text.AlignLeft
                                                         : index === 1 ? Text.AlignHCenter : Text.AlignRight
                        text: modelData
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: TalvoroColor.mutedInk
                    }
                }
            }

            Slider {
                objectName: "styleSlider"
                Layout.fillWidth: true
                from: 0
                to: 1
                stepSize: 0
                value: root.model.deliveryAmount
                onMoved: root.model.deliveryAmount = value
                Accessible.name: qsTr("Style")
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                Layout.fillWidth: true
                text: qsTr("Variations")
                textFormat: Text.PlainText
            }

            ComboBox {
                id: takeChoice
                objectName: "takeChoice"
                Layout.preferredWidth: 112
                textRole: "name"
                valueRole: "count"
                model: [
                    { count: 1, name: qsTr("1 take") },
                    { count: 2, name: qsTr("2 takes") },
                    { count: 3, name: qsTr("3 takes") }
                ]
                currentIndex: count > 0 ? indexOfValue(root.model.takeCount) : -1
                onActivated: root.model.takeCount = currentValue
            }
        }

        RowLayout {
            spacing: 6

            SystemSymbol {
                Layout.preferredWidth: 14
                Layout.preferredHeight: 12
                name: "waveform.path"
                color: TalvoroColor.mutedInk
            }

            Text {
                text: qsTr("Each take is generated continuously.")
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: TalvoroColor.mutedInk
            }
        }
    }
}
