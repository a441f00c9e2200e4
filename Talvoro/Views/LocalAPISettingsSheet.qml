import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// How other programs on this computer reach the local API: the address, the bearer token (each
// with a copy button), the compatible endpoint, the note that the API stays on this computer,
// and the documentation.
Item {
    id: root

    required property var model
    required property var services
    // Closes the sheet.
    property var dismiss: function() {}

    // "address" or "token": the value copied last; "" until one is.
    property string copiedItem: ""
    // Why the documentation could not be opened; "" while nothing went wrong.
    property string documentationError: ""

    implicitWidth: 600
    // Taller than its usual height when its texts need it (larger fonts, longer translations),
    // so that the buttons never fall below the sheet's edge.
    implicitHeight: Math.max(430, column.implicitHeight + 48)

    component ValueBlock: ColumnLayout {
        id: block

        property string title
        property string value
        property string identifier

        Layout.fillWidth: true
        spacing: 8

        Text {
            text: block.title.toUpperCase()
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.Bold
            color: TalvoroColor.mutedInk
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: valueRow.implicitHeight + 24
            radius: 12
            color: Qt.rgba(TalvoroColor.cloudBlue.r, TalvoroColor.cloudBlue.g, TalvoroColor.cloudBlue.b, 0.3)

            RowLayout {
                id: valueRow

                anchors.fill: parent
                anchors.margins: 12
                spacing: 10

                Item {
                    Layout.fillWidth: true
                    implicitHeight: valueInput.implicitHeight

                    // Selectable while focused; otherwise shown cut in its middle when too long.
                    TextInput {
                        id: valueInput
                        objectName: block.identifier + "Input"
                        anchors.fill: parent
                        text: block.value
                        readOnly: true
                        selectByMouse: true
                        clip: true
                        opacity: activeFocus ? 1 : 0
                        font.family: "monospace"
                        font.pixelSize: 12
                        color: TalvoroColor.ink
                    }
                    Text {
                        objectName: block.identifier + "Value"
                        anchors.fill: parent
                        visible: !valueInput.activeFocus
                        text: block.value
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font: valueInput.font
                        color: TalvoroColor.ink
                    }
                }

                SecondaryButtonStyle {
                    objectName: block.identifier + "Copy"
                    text: root.copiedItem === block.identifier ? qsTr("Copied") : qsTr("Copy")
                    onClicked: {
                        root.services.copyText(block.value)
                        root.copiedItem = block.identifier
                    }
                }
            }
        }
    }

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 24
        spacing: 20

        RowLayout {
            Layout.fillWidth: true

            ColumnLayout {
                spacing: 4

                Text {
                    text: qsTr("Local API")
                    textFormat: Text.PlainText
                    font.pixelSize: 17
                    font.weight: Font.Bold
                    color: TalvoroColor.ink
                }
                Text {
                    text: qsTr("Let local tools create speech while Talvoro is open.")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: TalvoroColor.mutedInk
                }
            }
            Item {
                Layout.fillWidth: true
            }
            SheetCloseButton {
                objectName: "close"
                onClicked: root.dismiss()
            }
        }

        // A server that is not running is not presented as serving at its address.
        Text {
            objectName: "unavailableReason"
            Layout.fillWidth: true
            visible: root.model.localAPIFailureReason !== ""
            text: qsTr("The local API is not running. %@").replace("%@", root.model.localAPIFailureReason)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: "red"
        }

        ValueBlock {
            objectName: "addressBlock"
            title: qsTr("Address")
            value: root.model.localAPIAddress
            identifier: "address"
            opacity: root.model.localAPIFailureReason !== "" ? 0.45 : 1
        }

        ValueBlock {
            title: qsTr("Bearer token")
            value: root.model.localAPIToken
            identifier: "token"
        }

        ColumnLayout {
            spacing: 8

            Text {
                text: qsTr("Compatible endpoint").toUpperCase()
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.weight: Font.Bold
                color: TalvoroColor.mutedInk
            }
            TextEdit {
                text: qsTr("POST /v1/audio/speech")
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: TalvoroColor.ink
            }
        }

        RowLayout {
            spacing: 8

            SystemSymbol {
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                name: "lock.shield"
                color: TalvoroColor.mutedInk
            }
            Text {
                text: qsTr("Bound to this computer only. The API never listens on your network.")
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.weight: Font.Medium
                color: TalvoroColor.mutedInk
            }
        }

        Item {
            Layout.fillHeight: true
        }

        Text {
            objectName: "documentationError"
            Layout.fillWidth: true
            visible: root.documentationError !== ""
            text: root.documentationError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: "red"
        }

        RowLayout {
            objectName: "buttons"
            Layout.fillWidth: true

            SecondaryButtonStyle {
                objectName: "openDocumentation"
                text: qsTr("Open documentation")
                onClicked: root.documentationError = root.services.openLocalAPIDocumentation()
            }
            Item {
                Layout.fillWidth: true
            }
            PrimaryButtonStyle {
                objectName: "done"
                text: qsTr("Done")
                onClicked: root.dismiss()
            }
        }
    }
}
