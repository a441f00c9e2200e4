import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// Turns a short sample of one person speaking into a new voice: a name, a guided recording or a
// chosen file, the sample's language, and "Create voice". The state and its roads are the
// session's; the window closes the sheet on `closed()`.
Rectangle {
    id: root
    objectName: "cloneVoiceSheet"

    required property var model

    // The sheet closes itself: by its close button, or after the voice was created.
    signal closed()

    readonly property alias session: session

    function close() {
        session.disappear()
        root.closed()
    }

    // Also stops a running recording when the sheet goes away by the window's own means.
    CloneVoiceSession {
        id: session
        model: root.model ?? null
        onDismissRequested: root.close()
        onPermissionPromptChanged: {
            if (session.permissionPrompt !== "") {
                permissionAlert.prompt = session.permissionPrompt
                permissionAlert.open()
            }
        }
    }

    implicitWidth: 520
    implicitHeight: column.implicitHeight + 52
    color: TalvoroColor.white

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 26
        spacing: 20

        RowLayout {
            Layout.fillWidth: true

            Text {
                text: qsTr("Create a voice")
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
                onClicked: root.close()
            }
        }

        TextField {
            id: nameField
            objectName: "nameField"
            Layout.fillWidth: true
            Layout.preferredHeight: 50
            leftPadding: 15
            rightPadding: 15
            font.pixelSize: 16
            placeholderText: qsTr("Voice name")
            text: session.name
            onTextEdited: session.name = text
            background: Rectangle {
                radius: 13
                color: TalvoroColor.canvas

                FocusRing {
                    shapeRadius: 13
                    visible: nameField.activeFocus
                }
            }
        }

        // A segmented picker drawn by the sheet itself, so that the window's palette (whose dark
        // role is the accent colour) does not fill the unselected segment.
        TabBar {
            id: modePicker
            objectName: "modePicker"
            Layout.fillWidth: true
            padding: 2
            spacing: 2
            currentIndex: session.inputMode === "record" ? 0 : 1
            background: Rectangle {
                radius: 9
                color: Qt.rgba(TalvoroColor.cloudBlue.r, TalvoroColor.cloudBlue.g,
                               TalvoroColor.cloudBlue.b, 0.55)
            }

            component ModeSegment: TabButton {
                id: segment

                implicitHeight: 30
                font.pixelSize: 12
                font.weight: checked ? Font.DemiBold : Font.Medium
                background: Rectangle {
                    objectName: "segmentBackground"
                    radius: 7
                    color: segment.checked ? TalvoroColor.white : "transparent"

                    FocusRing {
                        shapeRadius: 7
                        visible: segment.visualFocus
                    }
                }
                contentItem: Text {
                    text: segment.text
                    font: segment.font
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: TalvoroColor.ink
                }
            }

            ModeSegment {
                objectName: "recordMode"
                text: qsTr("Record")
                onClicked: session.inputMode = "record"
            }
            ModeSegment {
                objectName: "importFileMode"
                text: qsTr("Choose a file")
                onClicked: session.inputMode = "importFile"
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Text {
                text: qsTr("Sample language")
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.Medium
                color: TalvoroColor.ink
            }
            Item {
                Layout.fillWidth: true
            }
            ComboBox {
                objectName: "languagePicker"
                Layout.preferredWidth: 160
                model: VoiceCatalog.speechLanguages(true)
                textRole: "name"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(session.recordingLanguage) : -1
                onActivated: session.recordingLanguage = currentValue
            }
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("This describes the recording only. Your cloned voice remains multilingual.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: TalvoroColor.mutedInk
        }

        GuidedRecordingPanel {
            objectName: "guidedRecording"
            Layout.fillWidth: true
            visible: session.inputMode === "record"
            session: root.session
        }

        SampleFilePanel {
            objectName: "sampleFile"
            Layout.fillWidth: true
            visible: session.inputMode === "importFile"
            session: root.session
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 18
                color: Qt.rgba(204 / 255, 227 / 255, 1, 0.66)

                SystemSymbol {
                    anchors.centerIn: parent
                    width: 20
                    height: 18
                    name: "waveform.badge.magnifyingglass"
                    color: TalvoroColor.electricBlue
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Text {
                    text: qsTr("Voice cleanup · Automatic")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: TalvoroColor.ink
                }
                Text {
                    Layout.fillWidth: true
                    text: qsTr("Finds the clearest spoken passage, trims silence and reduces steady background noise locally.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 10
                    color: TalvoroColor.mutedInk
                }
            }
        }

        Text {
            objectName: "errorText"
            Layout.fillWidth: true
            visible: session.errorMessage !== ""
            text: session.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: "red"
        }

        Button {
            id: createButton
            objectName: "createButton"
            readonly property bool hasSample: session.sourceURL.toString() !== ""

            Layout.fillWidth: true
            Layout.preferredHeight: 54
            enabled: hasSample && !session.isWorking
            opacity: hasSample ? 1 : 0.32
            text: session.isWorking ? root.model.statusLabel : qsTr("Create voice")
            font.pixelSize: 15
            font.weight: Font.Bold
            onClicked: session.prepareVoiceCreation()
            background: Rectangle {
                radius: height / 2
                color: TalvoroColor.electricBlue

                FocusRing {
                    shapeRadius: createButton.height / 2
                    visible: createButton.visualFocus
                }
            }
            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: 9
                    BusyIndicator {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: session.isWorking
                        running: visible
                        width: 16
                        height: 16
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: createButton.text
                        font: createButton.font
                        textFormat: Text.PlainText
                        color: TalvoroColor.white
                    }
                }
            }
        }
    }

    ClonePermissionAlert {
        id: permissionAlert
        objectName: "permissionAlert"
        onDismissed: session.dismissPermissionPrompt()
        onContinued: prompt => {
            if (prompt === "microphoneRequest")
                session.startRecording()
            else
                session.createVoice()
        }
    }
}
