import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The full-window overlay of the first launch (and of "Replay"): the brand mark's reveal, then a
// title, a subtitle and the one control that brings the base model onto the machine or lets the
// user start. It never dismisses itself: finish() fades it out and then calls `completion`.
Item {
    id: root

    property bool playsSound: true
    required property var model
    required property var modelDelivery
    // Called once, when the fade-out has ended.
    property var completion: function() {}
    // The desktop's reduced-motion setting, from the window.
    property bool reduceMotion: false
    // The chime; tests give their own.
    property var chime: LaunchChime

    property bool revealsMark: false
    property bool revealsGuide: false
    property bool fadesOut: false
    property bool didFinish: false

    readonly property bool hasModel: model.modelURL !== ""
    // A folder the model refused shows as a failure until a folder is accepted.
    readonly property var phase: model.modelFolderRefusal
                                 ? { "kind": "failed", "message": model.modelFolderRefusal,
                                     "totalBytes": 0 }
                                 : modelDelivery.basePhase

    opacity: fadesOut ? 0 : 1
    Behavior on opacity {
        NumberAnimation {
            duration: root.reduceMotion ? 120 : 340
            easing.type: Easing.InOutQuad
        }
    }

    function animate() {
        if (reduceMotion) {
            revealsMark = true
            revealsGuide = true
            if (playsSound)
                chime.play()
            return
        }
        if (playsSound)
            chime.play()
        revealsMark = true
        guideDelay.start()
    }

    function finish() {
        if (didFinish)
            return
        didFinish = true
        fadesOut = true
        // Not tied to the overlay: the completion follows even once it is gone.
        DeferredCall.after(reduceMotion ? 140 : 360, root.completion)
    }

    function chooseFolder() {
        folderChooser.choose()
    }

    Component.onCompleted: animate()

    Timer {
        id: guideDelay
        interval: 850
        onTriggered: root.revealsGuide = true
    }

    ModelFolderChooser {
        id: folderChooser
        kind: "base"
        model: root.model
        modelDelivery: root.modelDelivery
    }

    // The overlay takes every click that reaches it.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }

    Rectangle {
        anchors.fill: parent
        color: TalvoroColor.canvas
    }

    NoiseTexture {
        anchors.fill: parent
    }

    Column {
        anchors.centerIn: parent
        spacing: 28

        TalvoroMark {
            objectName: "mark"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 132
            opacity: root.revealsMark ? 1 : 0
            scale: root.revealsMark ? 1 : 0.84
            transform: Translate {
                y: root.revealsMark ? 0 : 14
                Behavior on y { enabled: !root.reduceMotion; NumberAnimation { duration: 580; easing.type: Easing.OutBack; easing.overshoot: 0.8 } }
            }
            Behavior on opacity { enabled: !root.reduceMotion; NumberAnimation { duration: 580; easing.type: Easing.OutCubic } }
            Behavior on scale { enabled: !root.reduceMotion; NumberAnimation { duration: 580; easing.type: Easing.OutBack; easing.overshoot: 0.8 } }
        }

        Column {
            id: guide
            objectName: "guide"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            enabled: root.revealsGuide
            opacity: root.revealsGuide ? 1 : 0
            transform: Translate {
                y: root.revealsGuide ? 0 : 10
                Behavior on y { enabled: !root.reduceMotion; NumberAnimation { duration: 320; easing.type: Easing.OutQuad } }
            }
            Behavior on opacity { enabled: !root.reduceMotion; NumberAnimation { duration: 320; easing.type: Easing.OutQuad } }

            Text {
                objectName: "title"
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.hasModel ? qsTr("Ready to create.") : qsTr("Your voice model, on this computer.")
                textFormat: Text.PlainText
                font.pixelSize: 28
                font.weight: Font.Bold
                color: TalvoroColor.ink
            }

            Text {
                objectName: "subtitle"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 520)
                // Beside a refused folder no download is offered: the refusal says what helps.
                text: root.hasModel
                      ? qsTr("Speech generation stays private and local. Microphone access is requested only when you record a voice.")
                      : root.model.modelFolderRefusal
                        ? qsTr("Speech generation stays private and local.")
                        : qsTr("Download the verified model once. Speech generation then stays private and local.")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                lineHeightMode: Text.FixedHeight
                lineHeight: font.pixelSize + 6
                font.pixelSize: 13
                color: TalvoroColor.mutedInk
            }

            Item {
                width: 1
                height: 8
            }

            Loader {
                objectName: "deliveryControl"
                anchors.horizontalCenter: parent.horizontalCenter
                sourceComponent: {
                    if (root.hasModel)
                        return startButton
                    switch (root.phase.kind) {
                    case "notInstalled": return downloadButton
                    case "downloading": return progress
                    case "installed": return startButton
                    case "failed": return failure
                    default: return checking
                    }
                }
            }
        }
    }

    Button {
        id: skipButton
        objectName: "skip"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 22
        visible: root.hasModel
        flat: true
        text: qsTr("Skip")
        font.pixelSize: 10
        font.weight: Font.DemiBold
        onClicked: root.finish()
        background: FocusRing {
            shapeRadius: 4
            visible: skipButton.visualFocus
        }
        contentItem: Text {
            text: parent.text
            font: parent.font
            textFormat: Text.PlainText
            color: TalvoroColor.mutedInk
        }
    }

    // The screen's own primary button: taller and wider than the shared style.
    component LaunchButton: Button {
        id: button

        font.pixelSize: 15
        font.weight: Font.Bold
        leftPadding: 28
        rightPadding: 28
        implicitHeight: 52
        contentItem: Text {
            text: button.text
            font: button.font
            textFormat: Text.PlainText
            color: TalvoroColor.white
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: height / 2
            color: TalvoroColor.electricBlue
            opacity: button.down ? 0.82 : 1
        }

        FocusRing {
            shapeRadius: button.height / 2
            visible: button.visualFocus
        }
    }

    component TextButton: Button {
        id: textButton

        property color textColor: TalvoroColor.electricBlue

        flat: true
        font.pixelSize: 10
        padding: 2
        background: FocusRing {
            shapeRadius: 4
            visible: textButton.visualFocus
        }
        contentItem: Text {
            text: textButton.text
            font: textButton.font
            textFormat: Text.PlainText
            color: textButton.textColor
        }
    }

    Component {
        id: checking

        Item {
            implicitWidth: 52
            implicitHeight: 52

            BusyIndicator {
                anchors.centerIn: parent
                width: 24
                height: 24
                running: true
            }
        }
    }

    Component {
        id: startButton

        LaunchButton {
            objectName: "startCreating"
            text: qsTr("Start creating")
            onClicked: root.finish()
        }
    }

    Component {
        id: downloadButton

        LaunchButton {
            objectName: "download"
            text: qsTr("Download model · %@").replace("%@", root.phase.totalText)
            onClicked: root.modelDelivery.install("base")
        }
    }

    Component {
        id: progress

        Item {
            implicitWidth: 280
            implicitHeight: 52

            Column {
                anchors.centerIn: parent
                spacing: 8

                ProgressBar {
                    objectName: "progressBar"
                    width: 280
                    from: 0
                    to: 1
                    value: root.phase.fraction
                }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 12

                    Text {
                        objectName: "progressText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.phase.progressText
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: TalvoroColor.mutedInk
                    }

                    TextButton {
                        objectName: "cancel"
                        text: qsTr("Cancel")
                        font.weight: Font.Bold
                        onClicked: root.modelDelivery.cancel("base")
                    }
                }
            }
        }
    }

    Component {
        id: failure

        Column {
            spacing: 8

            Text {
                objectName: "failureMessage"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 440)
                text: root.phase.message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                // A refusal says what helps, which takes more than two lines.
                maximumLineCount: root.model.modelFolderRefusal ? 5 : 2
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 10
                color: "red"
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 14

                LaunchButton {
                    objectName: "retry"
                    // Downloading again cannot mend a folder the user chose.
                    visible: !root.model.modelFolderRefusal
                    text: qsTr("Retry")
                    onClicked: root.modelDelivery.install("base")
                }

                TextButton {
                    objectName: "chooseFolder"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Choose folder")
                    font.weight: Font.DemiBold
                    onClicked: root.chooseFolder()
                }
            }
        }
    }
}
