import QtQuick
import QtQuick.Controls.Basic
import Talvoro.Views

// "Uninstall Talvoro…" with its confirmation alert and, after a failed removal, the error under
// the control.
Column {
    id: root

    // The desktop's services; uninstallCompletely() answers "" or the failure's description, and
    // uninstallRemovesProgram says whether the program goes too.
    required property var services

    property bool confirmsUninstall: false
    property string errorMessage: ""

    spacing: 6

    onConfirmsUninstallChanged: confirmsUninstall ? alert.open() : alert.close()

    Button {
        objectName: "uninstall"
        flat: true
        padding: 2
        text: qsTr("Uninstall Talvoro…")
        font.pixelSize: 10
        font.weight: Font.Medium
        onClicked: root.confirmsUninstall = true
        background: Item {}
        contentItem: Text {
            text: parent.text
            font: parent.font
            textFormat: Text.PlainText
            color: "red"
        }
    }

    Text {
        objectName: "errorMessage"
        visible: root.errorMessage !== ""
        width: Math.min(implicitWidth, 600)
        text: root.errorMessage
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: "red"
    }

    Alert {
        id: alert
        objectName: "alert"
        title: qsTr("Uninstall Talvoro?")
        onClosed: root.confirmsUninstall = false

        width: 400

        contentItem: Text {
            objectName: "message"
            // A program that the system's package manager or anything but the user's own install
            // placed stays: the alert says so.
            text: root.services.uninstallRemovesProgram
                  ? qsTr("This removes Talvoro, your custom voices, the generations kept inside Talvoro and its settings. Models and audio stored elsewhere are kept.")
                  : qsTr("This removes your custom voices, the generations kept inside Talvoro and its settings. The program itself stays where it was installed: remove it with your package manager or the way you installed it. Models and audio stored elsewhere are kept.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: TalvoroColor.ink
        }

        footer: DialogButtonBox {
            Button {
                objectName: "cancel"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirm"
                text: qsTr("Uninstall completely")
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    alert.close()
                    const message = root.services.uninstallCompletely()
                    if (message !== "")
                        root.errorMessage = message
                }
            }
        }
    }
}
