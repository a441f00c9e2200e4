import QtQuick
import QtQuick.Controls.Basic
import Talvoro.Views

// The application's one window: the root view under the application menu, which offers no
// command that makes a new window and checks for updates right after About.
ApplicationWindow {
    id: window

    required property var model
    required property var modelDelivery
    required property var shell
    required property var services

    title: "Talvoro"
    minimumWidth: 860
    minimumHeight: 620
    width: 1000
    height: 700
    visible: true
    // Always the light appearance, tinted electric blue.
    palette.highlight: TalvoroColor.electricBlue
    // The Basic style fills switches and progress bars with the dark role.
    palette.dark: TalvoroColor.electricBlue
    palette.window: TalvoroColor.canvas

    menuBar: MenuBar {
        Menu {
            title: "Talvoro"

            MenuItem {
                text: qsTr("About Talvoro")
                onTriggered: about.open()
            }
            MenuItem {
                objectName: "checkForUpdates"
                text: qsTr("Check for Updates…")
                onTriggered: window.services.checkForUpdates()
            }
            MenuSeparator {}
            MenuItem {
                text: qsTr("Quit Talvoro")
                onTriggered: Qt.quit()
            }
        }
    }

    // Qt Quick's own file and folder choosers, by keys.
    DialogKeyboard {
        id: dialogKeyboard
        window: window
    }

    // Return presses the focused button, as Space does.
    ButtonKeys {
        window: window
    }

    // The chooser's rows show being current, not having the keyboard.
    FocusRing {
        objectName: "chooserRowFocusRing"
        parent: dialogKeyboard.focusedRow
        visible: parent !== null
        anchors.margins: 2
    }

    ContentView {
        anchors.fill: parent
        model: window.model
        modelDelivery: window.modelDelivery
        shell: window.shell
        services: window.services
    }

    // What an update check found; the updater reports it in its own window. Both dialogs have a
    // width of their own: a button box sized from its dialog cannot size the dialog too.
    Alert {
        id: updateReport
        objectName: "updateReport"
        width: 400
        title: qsTr("Software updates")
        standardButtons: Dialog.Ok
        defaultButton: Dialog.Ok
        property string message

        contentItem: Text {
            objectName: "updateMessage"
            text: updateReport.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: TalvoroColor.ink
        }
    }

    Alert {
        id: about
        objectName: "about"
        width: 320
        title: qsTr("About Talvoro")
        standardButtons: Dialog.Ok
        defaultButton: Dialog.Ok

        contentItem: Text {
            text: "Talvoro " + Qt.application.version
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: TalvoroColor.ink
        }
    }

    Connections {
        target: window.services
        function onUpdateCheckFinished(message) {
            updateReport.message = message
            updateReport.open()
        }
    }
}
