import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Talvoro.Views

// The Settings page: one card of thirteen rows (updates, the two models, languages, the
// pronunciation dictionary, playback and launch preferences, diagnostics, the intro animation,
// the generated files and the local API), and the uninstall control under it.
Item {
    id: root

    required property var model
    required property var modelDelivery
    // The window shell's settings: launchSound and didCompleteFirstLaunch.
    required property var shell
    required property var services

    readonly property var speechLanguages: [
        { value: "auto", text: qsTr("Automatic") },
        { value: "english", text: qsTr("English") },
        { value: "french", text: qsTr("French") },
        { value: "spanish", text: qsTr("Spanish") },
        { value: "japanese", text: qsTr("Japanese") },
        { value: "chinese", text: qsTr("Chinese") },
        { value: "korean", text: qsTr("Korean") },
        { value: "german", text: qsTr("German") },
        { value: "italian", text: qsTr("Italian") },
        { value: "portuguese", text: qsTr("Portuguese") },
        { value: "russian", text: qsTr("Russian") }
    ]
    readonly property var appLanguages: [
        { value: "system", text: qsTr("System") },
        { value: "en", text: "English" },
        { value: "fr", text: "Français" },
        { value: "es", text: "Español" },
        { value: "ja", text: "日本語" }
    ]
    readonly property int pronunciationCount: model.pronunciationRuleList
                                              ? model.pronunciationRuleList.length : 0

    // Calls the model's operation `name` when it offers one.
    function callModel(name, argument) {
        if (typeof model[name] === "function")
            model[name](argument)
    }

    // Stores a picked entry only when it differs from the current one.
    function pick(property, value) {
        if (model[property] === value)
            return
        model[property] = value
        model.persistSettings()
    }

    function indexOf(entries, value) {
        return entries.findIndex(entry => entry.value === value)
    }

    component SettingsRow: RowLayout {
        id: row

        property string title
        property string symbol
        default property alias accessory: accessorySlot.data

        Layout.fillWidth: true
        Layout.minimumHeight: 62
        Layout.leftMargin: 18
        Layout.rightMargin: 18
        spacing: 13

        SystemSymbol {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 18
            name: row.symbol
            color: TalvoroColor.electricBlue
        }
        // A long title wraps rather than push the accessory out of the card (a long failure
        // beside it in French, at the smallest window).
        Text {
            Layout.fillWidth: true
            Layout.minimumWidth: 60
            // Centred in the row whatever height the layout gave it before the text wrapped.
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            text: row.title
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            font.weight: Font.Medium
            color: TalvoroColor.ink
        }
        Item {
            Layout.fillWidth: true
        }
        Row {
            id: accessorySlot
            Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Qt.rgba(0, 0, 0, 0.08)
    }

    component Picker: ComboBox {
        id: picker

        width: 150
        textRole: "text"
        valueRole: "value"
        indicator: SystemSymbol {
            x: picker.width - width - 10
            y: (picker.height - height) / 2
            width: 7
            height: 12
            name: "chevron.up.chevron.down"
            color: TalvoroColor.mutedInk
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        anchors.leftMargin: Math.max(30, (parent.width - 760) / 2)
        anchors.rightMargin: Math.max(30, (parent.width - 760) / 2)
        spacing: 20

        PageHeader {
            Layout.fillWidth: true
            title: qsTr("Settings")
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // The content never scrolls sideways; an idle horizontal bar would still lie over the
            // last line ("Uninstall Talvoro…") and take its clicks.
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                Rectangle {
                    objectName: "card"
                    Layout.fillWidth: true
                    implicitHeight: rows.implicitHeight
                    radius: 18
                    color: Qt.rgba(1, 1, 1, 0.9)
                    border.width: 1
                    border.color: Qt.rgba(0, 0, 0, 0.06)

                    ColumnLayout {
                        id: rows

                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 0

                        SettingsRow {
                            title: qsTr("Software updates")
                            symbol: "arrow.triangle.2.circlepath"
                            SecondaryButtonStyle {
                                objectName: "checkNow"
                                text: qsTr("Check now")
                                onClicked: root.services.checkForUpdates()
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Voice model")
                            symbol: "cpu"
                            ModelDeliveryAccessory {
                                objectName: "baseAccessory"
                                kind: "base"
                                model: root.model
                                modelDelivery: root.modelDelivery
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Voice creator model")
                            symbol: "wand.and.stars"
                            ModelDeliveryAccessory {
                                objectName: "voiceDesignAccessory"
                                kind: "voiceDesign"
                                model: root.model
                                modelDelivery: root.modelDelivery
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Voice cleanup")
                            symbol: "waveform.badge.minus"
                            Text {
                                text: qsTr("Automatic · Local")
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: TalvoroColor.electricBlue
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Speech language")
                            symbol: "character.bubble"
                            Picker {
                                objectName: "speechLanguage"
                                model: root.speechLanguages
                                currentIndex: root.indexOf(root.speechLanguages, root.model.language)
                                onActivated: index => root.pick("language", root.speechLanguages[index].value)
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Pronunciation dictionary")
                            symbol: "textformat.abc"
                            SecondaryButtonStyle {
                                objectName: "managePronunciations"
                                text: qsTr("Manage (%d)").replace("%d", root.pronunciationCount)
                                onClicked: pronunciationSheet.open()
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("App language")
                            symbol: "globe"
                            Picker {
                                objectName: "appLanguage"
                                model: root.appLanguages
                                currentIndex: root.indexOf(root.appLanguages, root.model.appLanguage)
                                onActivated: index => root.pick("appLanguage", root.appLanguages[index].value)
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Play after creating")
                            symbol: "play.circle"
                            Switch {
                                objectName: "autoPlay"
                                checked: root.model.autoPlay
                                onToggled: {
                                    root.model.autoPlay = checked
                                    root.model.persistSettings()
                                    checked = Qt.binding(() => root.model.autoPlay)
                                }
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Launch sound")
                            symbol: "speaker.wave.2"
                            Switch {
                                objectName: "launchSound"
                                checked: root.shell.launchSound
                                onToggled: {
                                    root.shell.launchSound = checked
                                    checked = Qt.binding(() => root.shell.launchSound)
                                }
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Share anonymous diagnostics")
                            symbol: "chart.bar.xaxis"
                            Switch {
                                objectName: "diagnostics"
                                checked: root.model.shareAnonymousDiagnostics
                                onToggled: {
                                    root.callModel("updateDiagnosticsConsent", checked)
                                    checked = Qt.binding(() => root.model.shareAnonymousDiagnostics)
                                }
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Intro animation")
                            symbol: "sparkles"
                            SecondaryButtonStyle {
                                objectName: "replay"
                                text: qsTr("Replay")
                                onClicked: root.shell.didCompleteFirstLaunch = false
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Generated files")
                            symbol: "folder"
                            Row {
                                spacing: 10

                                // The folder no application could open; "" while nothing went
                                // wrong.
                                property string unopened: ""

                                Text {
                                    objectName: "openFolderError"
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: parent.unopened !== ""
                                    width: Math.min(implicitWidth, 240)
                                    text: qsTr("No application could open the folder. It is at %@.")
                                          .replace("%@", parent.unopened)
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    horizontalAlignment: Text.AlignRight
                                    font.pixelSize: 10
                                    color: "red"
                                }
                                SecondaryButtonStyle {
                                    objectName: "openFolder"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: qsTr("Open folder")
                                    onClicked: parent.unopened = root.model.revealGenerations() || ""
                                }
                            }
                        }
                        Divider {}
                        SettingsRow {
                            title: qsTr("Local API")
                            symbol: "terminal"
                            Row {
                                spacing: 10

                                Text {
                                    objectName: "localAPIReason"
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: text !== ""
                                    width: Math.min(implicitWidth, 170)
                                    text: root.model.localAPIFailureReason
                                    textFormat: Text.PlainText
                                    wrapMode: Text.WordWrap
                                    horizontalAlignment: Text.AlignRight
                                    font.pixelSize: 10
                                    color: "red"
                                }
                                Text {
                                    objectName: "localAPIStatus"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: root.model.localAPIStatusLabel
                                    textFormat: Text.PlainText
                                    font.pixelSize: 10
                                    font.weight: Font.DemiBold
                                    color: root.model.localAPIEnabled ? TalvoroColor.electricBlue
                                                                      : TalvoroColor.mutedInk
                                }
                                SecondaryButtonStyle {
                                    objectName: "localAPIDetails"
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: root.model.localAPIEnabled
                                    text: qsTr("Details")
                                    onClicked: localAPISheet.open()
                                }
                                Switch {
                                    objectName: "localAPI"
                                    anchors.verticalCenter: parent.verticalCenter
                                    checked: root.model.localAPIEnabled
                                    onToggled: {
                                        root.callModel("setLocalAPIEnabled", checked)
                                        checked = Qt.binding(() => root.model.localAPIEnabled)
                                    }
                                }
                            }
                        }
                    }
                }

                UninstallConfirmation {
                    services: root.services
                }
            }
        }
    }

    Sheet {
        id: localAPISheet
        objectName: "localAPISheet"
        onClosed: localAPIContent.active = false
        onAboutToShow: localAPIContent.active = true

        // Made afresh at each opening, so nothing shows as copied.
        Loader {
            id: localAPIContent
            active: false
            sourceComponent: LocalAPISettingsSheet {
                model: root.model
                services: root.services
                dismiss: function() { localAPISheet.close() }
            }
        }
    }

    Sheet {
        id: pronunciationSheet
        objectName: "pronunciationSheet"
        onClosed: pronunciationContent.source = ""
        onAboutToShow: {
            if (root.services.hasView("PronunciationDictionarySheet"))
                pronunciationContent.setSource("PronunciationDictionarySheet.qml", { model: root.model })
        }

        Loader {
            id: pronunciationContent
        }
        Connections {
            target: pronunciationContent.item
            ignoreUnknownSignals: true
            function onClosed() { pronunciationSheet.close() }
        }
    }
}
