import QtQuick
import QtQuick.Dialogs
import Talvoro.Views

// Chooses a model folder of one kind by hand: a folder dialog, the model's check of the chosen
// folder, then a fresh look at both models, whether or not a folder was chosen. A base folder is
// verified in the background: the fresh look waits for the model's verdict.
Item {
    id: root

    // "base" or "voiceDesign".
    property string kind: "base"
    required property var model
    required property var modelDelivery

    // The first of the model's operations that takes the chosen folder of this kind.
    function useFolder(folder) {
        const names = kind === "voiceDesign"
                      ? ["useVoiceDesignModelFolder", "chooseVoiceDesignModelFolder"]
                      : ["useModelFolder", "chooseModelFolder"]
        for (const name of names) {
            if (typeof model[name] === "function") {
                model[name](folder)
                return
            }
        }
    }

    // Nothing is chosen while a generation holds the model; the models are looked at again.
    function choose() {
        if (model.isGenerationLocked) {
            modelDelivery.refresh()
            return
        }
        dialog.open()
    }

    FolderDialog {
        id: dialog
        objectName: "folderDialog"
        currentFolder: ViewSupport.homeFolder()
        title: root.kind === "voiceDesign" ? qsTr("Choose a Qwen3-TTS VoiceDesign model folder")
                                           : qsTr("Choose a Qwen3-TTS Base model folder")
        onAccepted: {
            if (root.kind === "voiceDesign") {
                root.useFolder(selectedFolder.toString())
                root.modelDelivery.refresh()
                return
            }
            root.awaitsVerdict = true
            root.useFolder(selectedFolder.toString())
        }
        onRejected: root.modelDelivery.refresh()
    }

    property bool awaitsVerdict: false

    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onModelFolderChecked() {
            if (!root.awaitsVerdict)
                return
            root.awaitsVerdict = false
            root.modelDelivery.refresh()
        }
    }
}
