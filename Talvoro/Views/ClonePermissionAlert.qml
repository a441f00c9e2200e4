import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The alert that explains a permission before it is asked for, or where to allow it once it was
// refused. Settings has no link to a privacy section on this system, so "Open Settings" only
// closes the alert and leaves the sheet as it was.
Alert {
    id: root

    // "microphoneRequest", "microphoneDenied", "speechRequest", "speechDenied" or "".
    property string prompt

    // The alert has closed by either button.
    signal dismissed()
    // After it closed by the default button of a request: start the recording, or the creation.
    signal continued(string prompt)

    property string acceptedPrompt

    // The texts of each prompt; none for an unknown one.
    function content(prompt) {
        switch (prompt) {
        case "microphoneRequest":
            return {
                title: qsTr("Allow microphone recording?"),
                message: qsTr("This computer will ask once. Choose Allow to record a voice sample. Talvoro only uses the microphone while recording, keeps the audio on this computer and never asks for your computer password."),
                accept: qsTr("Continue"),
                cancel: qsTr("Not now")
            }
        case "microphoneDenied":
            return {
                title: qsTr("Microphone access is off"),
                message: qsTr("To record a voice, allow Talvoro in Settings › Privacy & Security › Microphone. You only need to change it once."),
                accept: qsTr("Open Settings"),
                cancel: qsTr("Cancel")
            }
        case "speechRequest":
            return {
                title: qsTr("Allow local transcription?"),
                message: qsTr("This computer will ask once. Speech Recognition lets Talvoro identify the words in this sample on your computer for more accurate cloning. The audio is never uploaded and no password is needed."),
                accept: qsTr("Continue"),
                cancel: qsTr("Type the words instead")
            }
        case "speechDenied":
            return {
                title: qsTr("Speech Recognition is off"),
                message: qsTr("Allow Talvoro in Settings › Privacy & Security › Speech Recognition, or type the exact words spoken in the recording."),
                accept: qsTr("Open Settings"),
                cancel: qsTr("Type the words instead")
            }
        }
        return null
    }

    readonly property var texts: root.content(root.prompt)

    width: 420
    title: root.texts ? root.texts.title : ""

    contentItem: Text {
        objectName: "message"
        text: root.texts ? root.texts.message : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: root.texts ? root.texts.cancel : ""
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "defaultButton"
            text: root.texts ? root.texts.accept : ""
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    onAccepted: root.acceptedPrompt = root.prompt
    onClosed: {
        const accepted = root.acceptedPrompt
        root.acceptedPrompt = ""
        root.dismissed()
        if (accepted === "microphoneRequest" || accepted === "speechRequest")
            root.continued(accepted)
    }
}
