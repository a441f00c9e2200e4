import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Talvoro.Views

// The saved projects, newest first: play a project's first take, open it in the Studio, or
// delete it at once.
Item {
    id: root

    required property var model
    required property var openInStudio
    // The project last started here: the model plays a project with neither a take nor a voice.
    property string playingProjectID: ""

    // The abbreviated date of each interface language, as the platform writes it there.
    readonly property var datePatterns: ({
        en: "MMM d, yyyy",
        fr: "d MMM yyyy",
        es: "d MMM yyyy",
        ja: "yyyy/MM/dd"
    })

    // The voice name, then the abbreviated date and the short time of `createdAt` (milliseconds
    // since 1970) in the interface language.
    function detailsLine(voiceName, createdAt, languageCode) {
        const locale = Qt.locale(languageCode)
        const date = new Date(createdAt)
        const pattern = datePatterns[languageCode] || datePatterns.en
        return voiceName + " · " + date.toLocaleDateString(locale, pattern) + " "
                + date.toLocaleTimeString(locale, Locale.ShortFormat)
    }

    function openProject(projectID) {
        model.useProject(projectID)
        openInStudio()
    }

    ColumnLayout {
        width: Math.min(parent.width - 60, 820)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 30
        anchors.bottomMargin: 30
        spacing: 20

        PageHeader {
            Layout.fillWidth: true
            title: qsTr("Projects")
        }

        ColumnLayout {
            objectName: "placeholder"
            visible: (root.model.projectList || []).length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8

            Item {
                Layout.fillHeight: true
            }

            SystemSymbol {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                name: "square.stack.3d.up"
                color: TalvoroColor.mutedInk
            }

            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("No projects yet")
                textFormat: Text.PlainText
                font.pixelSize: 17
                font.weight: Font.Bold
                color: TalvoroColor.ink
            }

            Text {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Created speech will appear here automatically.")
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: TalvoroColor.mutedInk
            }

            Item {
                Layout.fillHeight: true
            }
        }

        ListView {
            id: list
            objectName: "projectList"
            visible: !placeholderShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: root.model.projectList || []
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            readonly property bool placeholderShown: count === 0

            delegate: Rectangle {
                id: row

                required property var modelData

                objectName: "projectRow"
                width: list.width
                implicitHeight: rowContent.implicitHeight + 28
                radius: 16
                color: Qt.rgba(1, 1, 1, 0.9)

                RowLayout {
                    id: rowContent
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 14

                    RoundSymbolButton {
                        objectName: "playButton"
                        diameter: 42
                        readonly property bool playing: root.model.isPlaying
                            && root.model.playingOutputIndex < 0 && root.model.playingVoiceID === ""
                            && root.playingProjectID === row.modelData.id
                        symbol: playing ? "stop.fill" : "play.fill"
                        onClicked: {
                            if (playing) {
                                root.model.stopAudioPlayback()
                                return
                            }
                            root.playingProjectID = row.modelData.id
                            root.model.playProject(row.modelData.id)
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 5

                        Text {
                            objectName: "title"
                            Layout.fillWidth: true
                            text: row.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: TalvoroColor.ink
                            maximumLineCount: 1
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                        }

                        Text {
                            objectName: "details"
                            Layout.fillWidth: true
                            text: root.detailsLine(row.modelData.voiceName, row.modelData.createdAt,
                                                   root.model.previewLanguageCode)
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: TalvoroColor.mutedInk
                            elide: Text.ElideRight
                        }
                    }

                    SecondaryButtonStyle {
                        objectName: "openButton"
                        text: qsTr("Open in Studio")
                        onClicked: root.openProject(row.modelData.id)
                    }

                    T.Button {
                        objectName: "deleteButton"
                        implicitWidth: 24
                        implicitHeight: 24
                        Accessible.role: Accessible.Button
                        onClicked: root.model.deleteProject(row.modelData.id)

                        contentItem: Item {
                            SystemSymbol {
                                anchors.centerIn: parent
                                width: 14
                                height: 15
                                name: "trash"
                                color: Qt.rgba(1, 0.23, 0.19, 1)
                            }
                        }
                    }
                }
            }
        }
    }
}
