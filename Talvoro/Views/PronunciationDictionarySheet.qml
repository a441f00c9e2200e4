import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// Lists, adds and deletes the pronunciation rules: a written form and the spoken form that
// replaces it, for every speech language or for one. Every change goes through the model.
Rectangle {
    id: root

    required property var model

    // The close button.
    signal closed()

    property string language: "all"
    property string source: ""
    property string replacement: ""

    readonly property bool canAdd: root.source.trim() !== "" && root.replacement.trim() !== ""

    function languageLabel(rawValue) {
        if (rawValue === "all")
            return qsTr("All")
        const name = VoiceCatalog.languageName(rawValue)
        return name !== "" ? name : rawValue
    }

    function add() {
        root.model.addPronunciation(root.language, root.source, root.replacement)
        root.source = ""
        root.replacement = ""
    }

    implicitWidth: 680
    implicitHeight: 480
    color: TalvoroColor.white

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        RowLayout {
            Layout.fillWidth: true

            Text {
                text: qsTr("Pronunciation dictionary")
                textFormat: Text.PlainText
                font.pixelSize: 17
                font.weight: Font.Bold
                color: TalvoroColor.ink
            }
            Item {
                Layout.fillWidth: true
            }
            SheetCloseButton {
                objectName: "closeButton"
                onClicked: root.closed()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            ComboBox {
                objectName: "languagePicker"
                Layout.preferredWidth: 140
                model: [{ value: "all", name: qsTr("All languages") }].concat(
                           VoiceCatalog.speechLanguages(false))
                textRole: "name"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(root.language) : -1
                onActivated: root.language = currentValue
            }
            TextField {
                objectName: "sourceField"
                Layout.fillWidth: true
                placeholderText: qsTr("Written")
                text: root.source
                onTextEdited: root.source = text
            }
            SystemSymbol {
                Layout.preferredWidth: 14
                Layout.preferredHeight: 12
                name: "arrow.right"
                color: TalvoroColor.mutedInk
            }
            TextField {
                objectName: "replacementField"
                Layout.fillWidth: true
                placeholderText: qsTr("Spoken")
                text: root.replacement
                onTextEdited: root.replacement = text
                // Return adds the rule, as the Add button does when it is enabled.
                onAccepted: {
                    if (root.canAdd)
                        root.add()
                }
            }
            PrimaryButtonStyle {
                objectName: "addButton"
                text: qsTr("Add")
                enabled: root.canAdd
                onClicked: root.add()
            }
        }

        ColumnLayout {
            objectName: "emptyPlaceholder"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.model.pronunciationRuleList.length === 0
            spacing: 8

            Item {
                Layout.fillHeight: true
            }
            SystemSymbol {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 40
                Layout.preferredHeight: 28
                name: "textformat.abc"
                color: TalvoroColor.mutedInk
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("No pronunciation rules")
                textFormat: Text.PlainText
                font.pixelSize: 17
                font.weight: Font.Bold
                color: TalvoroColor.ink
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Add names, brands or acronyms exactly as they should sound.")
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: TalvoroColor.mutedInk
            }
            Item {
                Layout.fillHeight: true
            }
        }

        ListView {
            objectName: "rules"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.model.pronunciationRuleList.length > 0
            clip: true
            spacing: 2
            model: root.model.pronunciationRuleList
            ScrollBar.vertical: ScrollBar {}

            delegate: Rectangle {
                id: row

                required property var modelData

                width: ListView.view.width
                height: 40
                radius: 8
                color: TalvoroColor.canvas

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 8
                    spacing: 12

                    Text {
                        objectName: "ruleLanguage"
                        Layout.preferredWidth: 78
                        text: root.languageLabel(row.modelData.language)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: TalvoroColor.mutedInk
                    }
                    Text {
                        objectName: "ruleSource"
                        text: row.modelData.source
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: TalvoroColor.ink
                    }
                    SystemSymbol {
                        Layout.preferredWidth: 14
                        Layout.preferredHeight: 12
                        name: "arrow.right"
                        color: TalvoroColor.mutedInk
                    }
                    Text {
                        objectName: "ruleReplacement"
                        text: row.modelData.replacement
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: TalvoroColor.ink
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Button {
                        id: deleteRule
                        objectName: "deleteRule"
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        flat: true
                        Accessible.name: qsTr("Delete")
                        onClicked: root.model.deletePronunciationByID(row.modelData.id)
                        background: FocusRing {
                            anchors.margins: 0
                            shapeRadius: 6
                            visible: deleteRule.visualFocus
                        }
                        contentItem: Item {
                            SystemSymbol {
                                anchors.centerIn: parent
                                width: 12
                                height: 14
                                name: "trash"
                                color: "red"
                            }
                        }
                    }
                }
            }
        }
    }
}
