import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The window's root view: the sidebar of pages beside the selected page, the grain over
// everything, the first-launch overlay when it is due, and the clone-voice and diagnostics
// sheets. The shell's state and launch task live in `shell`.
Item {
    id: root

    required property var model
    required property var modelDelivery
    // The window shell's state (page, overlay, sheets, launch task).
    required property var shell
    // The desktop's services (clipboard, documentation, updates, uninstall).
    required property var services

    readonly property var pageViews: ({
        "studio": "StudioView",
        "projects": "ProjectsView",
        "voices": "VoicesView",
        "settings": "SettingsView"
    })

    function requestVoiceCreator() {
        shell.requestVoiceCreator()
    }

    // Asks the model to activate the voice; it refuses while a generation holds it.
    function requestVoiceSelection(voiceID) {
        if (typeof model.selectVoiceByID === "function")
            model.selectVoiceByID(voiceID)
    }

    function pageArguments(page) {
        switch (page) {
        case "projects":
            return { model: model, openInStudio: function() { shell.page = "studio" } }
        case "settings":
            return { model: model, modelDelivery: modelDelivery, shell: shell, services: services }
        case "studio":
            return { model: model, requestVoiceCreator: requestVoiceCreator,
                     requestVoiceSelection: requestVoiceSelection,
                     translator: services.translator || null }
        default:
            return { model: model, requestVoiceCreator: requestVoiceCreator,
                     requestVoiceSelection: requestVoiceSelection }
        }
    }

    // A fresh view at every change of page, so a page's own state starts again each time.
    function loadPage() {
        const name = pageViews[shell.shownPage]
        if (services.hasView(name))
            pageLoader.setSource(name + ".qml", pageArguments(shell.shownPage))
        else
            pageLoader.source = ""
    }

    Component.onCompleted: {
        loadPage()
        showSheets()
        shell.launch()
    }

    Connections {
        target: root.shell
        function onPageChanged() { root.loadPage() }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        // Under the first-launch overlay nothing takes the keyboard: Tab stays on the overlay.
        enabled: !firstLaunch.active

        Rectangle {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.minimumWidth: 170
            Layout.preferredWidth: 190
            Layout.maximumWidth: 220
            color: Qt.rgba(TalvoroColor.cloudBlue.r, TalvoroColor.cloudBlue.g, TalvoroColor.cloudBlue.b, 0.22)

            ColumnLayout {
                anchors.fill: parent
                spacing: 10

                TalvoroLogo {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 12
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.preferredWidth: 148
                    Layout.preferredHeight: 42
                }

                Column {
                    id: pageList
                    objectName: "pageList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    spacing: 2

                    Repeater {
                        model: root.shell.pages

                        delegate: ItemDelegate {
                            id: row

                            required property var modelData
                            readonly property bool selected: root.shell.page === modelData.rawValue

                            objectName: "page-" + modelData.rawValue
                            width: pageList.width
                            height: 32
                            highlighted: selected
                            // An item delegate takes no keyboard by default; without it the
                            // other pages could not be reached by keys.
                            focusPolicy: Qt.StrongFocus
                            onClicked: root.shell.page = modelData.rawValue

                            background: Rectangle {
                                radius: 7
                                color: row.selected ? Qt.rgba(TalvoroColor.electricBlue.r, TalvoroColor.electricBlue.g, TalvoroColor.electricBlue.b, 0.14)
                                                    : "transparent"

                                FocusRing {
                                    shapeRadius: parent.radius
                                    visible: row.visualFocus
                                }
                            }
                            contentItem: RowLayout {
                                spacing: 8

                                SystemSymbol {
                                    Layout.preferredWidth: 16
                                    Layout.preferredHeight: 16
                                    name: row.modelData.symbol
                                    color: TalvoroColor.electricBlue
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: qsTr(row.modelData.title)
                                    textFormat: Text.PlainText
                                    font.pixelSize: 13
                                    font.weight: Font.Medium
                                    color: TalvoroColor.ink
                                    elide: Text.ElideRight
                                }
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Qt.rgba(TalvoroColor.cloudBlue.r, TalvoroColor.cloudBlue.g, TalvoroColor.cloudBlue.b, 0.55)

            Loader {
                id: pageLoader
                objectName: "pageLoader"
                anchors.fill: parent
            }
        }
    }

    NoiseTexture {
        anchors.fill: parent
    }

    Loader {
        id: firstLaunch
        objectName: "firstLaunch"
        anchors.fill: parent
        z: 10
        active: root.shell.showsFirstLaunch
        opacity: 0
        onLoaded: appear.restart()

        NumberAnimation on opacity {
            id: appear
            running: false
            from: 0
            to: 1
            duration: 250
        }

        sourceComponent: FirstLaunchExperience {
            playsSound: root.shell.launchSound
            reduceMotion: root.services.reducesMotion
            model: root.model
            modelDelivery: root.modelDelivery
            completion: function() { root.shell.completeFirstLaunch() }
        }
    }

    Sheet {
        id: consentSheet
        objectName: "consentSheet"
        onClosed: root.shell.showsDiagnosticsConsent = false

        DiagnosticsConsentSheet {
            completion: function(share) { root.shell.answerDiagnostics(share) }
        }
    }

    // No raised stacking order: what the sheet opens itself (its file chooser, its alerts) must
    // come above it.
    Sheet {
        id: cloneSheet
        objectName: "cloneSheet"
        onClosed: {
            cloneLoader.source = ""
            root.shell.showsVoiceCreator = false
        }
        onOpened: {
            if (root.services.hasView("CloneVoiceSheet"))
                cloneLoader.setSource("CloneVoiceSheet.qml", { model: root.model })
        }

        Loader {
            id: cloneLoader
        }
        Connections {
            target: cloneLoader.item
            ignoreUnknownSignals: true
            function onClosed() { cloneSheet.close() }
        }
    }

    function showSheets() {
        if (shell.showsDiagnosticsConsent) consentSheet.open(); else consentSheet.close()
        if (shell.showsVoiceCreator) cloneSheet.open(); else cloneSheet.close()
    }

    Connections {
        target: root.shell
        function onShowsDiagnosticsConsentChanged() { root.showSheets() }
        function onShowsVoiceCreatorChanged() { root.showSheets() }
    }
}
