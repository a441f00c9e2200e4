import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 1000
    height: 1400

    StubModel { id: stubModel }
    StubDelivery { id: stubDelivery }
    StubServices { id: stubServices }

    Component {
        id: settings
        SettingsView {
            anchors.fill: parent
            model: stubModel
            modelDelivery: stubDelivery
            services: stubServices
        }
    }

    // The page at the window's usual size, where the card scrolls.
    Component {
        id: windowSized
        Item {
            id: frame
            width: 1000
            height: 700
            property var shell
            property alias page: page
            SettingsView {
                id: page
                anchors.fill: parent
                shell: frame.shell
                model: stubModel
                modelDelivery: stubDelivery
                services: stubServices
            }
        }
    }

    TestCase {
        name: "SettingsView"
        when: windowShown

        function init() {
            stubModel.calls = []
            stubModel.localAPIEnabled = false
            stubModel.localAPIFailureReason = ""
            stubModel.revealAnswer = ""
            stubModel.language = "auto"
            stubModel.pronunciationRuleList = []
            stubServices.calls = []
            stubServices.views = ["SettingsView"]
        }

        function make() {
            return createTemporaryObject(settings, root,
                                         { shell: fixture.makeShell([], true, true) })
        }

        // Scrolled to its end, the last line of the page still takes a click.
        function test_uninstallOpensItsConfirmationAtTheEndOfTheScroll() {
            const frame = createTemporaryObject(windowSized, root,
                                                { shell: fixture.makeShell([], true, true) })
            const uninstall = findChild(frame.page, "uninstall")
            let flickable = uninstall.parent
            while (flickable.atYEnd === undefined)
                flickable = flickable.parent
            for (let i = 0; i < 60 && !flickable.atYEnd; ++i)
                mouseWheel(frame, 500, 400, 0, -120)
            tryVerify(() => flickable.atYEnd && !flickable.moving)
            const alert = findChild(frame.page, "alert")
            mouseClick(uninstall)
            tryVerify(() => alert.opened)
            alert.close()
        }

        function test_theLocalAPIRowFollowsTheSwitchThroughTheModel() {
            const view = make()
            const status = findChild(view, "localAPIStatus")
            compare(status.text, "Off")
            compare(String(status.color), String(TalvoroColor.mutedInk))
            verify(!findChild(view, "localAPIDetails").visible)

            mouseClick(findChild(view, "localAPI"))
            compare(stubModel.calls, ["setLocalAPIEnabled true"])
            compare(status.text, "Local only")
            compare(String(status.color), String(TalvoroColor.electricBlue))
            verify(findChild(view, "localAPIDetails").visible)

            // The switch shows the model's value, never its own.
            stubModel.localAPIEnabled = false
            verify(!findChild(view, "localAPI").checked)
        }

        function test_theLocalAPIRowSaysWhyItIsUnavailable() {
            stubModel.localAPIEnabled = true
            const view = make()
            verify(!findChild(view, "localAPIReason").visible)
            stubModel.localAPIFailureReason = "Port 5105 is in use by another program."
            compare(findChild(view, "localAPIReason").text, "Port 5105 is in use by another program.")
            verify(findChild(view, "localAPIReason").visible)
        }

        function test_thePronunciationButtonCountsTheRules() {
            const view = make()
            const button = findChild(view, "managePronunciations")
            compare(button.text, "Manage (0)")
            stubModel.pronunciationRuleList = [{ id: "a" }, { id: "b" }]
            compare(button.text, "Manage (2)")
        }

        function test_onlyARealChoiceIsStored() {
            const view = make()
            const picker = findChild(view, "speechLanguage")
            compare(picker.currentText, "Automatic")
            picker.activated(0)
            compare(stubModel.calls, [])
            picker.activated(2)
            compare(stubModel.language, "french")
            compare(stubModel.calls, ["persistSettings"])
        }

        function test_replayAndLaunchSoundWriteTheShellsSettings() {
            const view = make()
            mouseClick(findChild(view, "replay"))
            verify(!view.shell.didCompleteFirstLaunch)
            verify(view.shell.showsFirstLaunch)
            mouseClick(findChild(view, "launchSound"))
            verify(!view.shell.launchSound)
        }

        function focused() { return root.Window.activeFocusItem }

        function holds(ancestor, item) {
            for (let step = item; step; step = step.parent) {
                if (step === ancestor)
                    return true
            }
            return false
        }

        // The Settings page at the window's usual size with the local API on, and the control
        // named `opener` focused from the keyboard.
        function pageFocusedOn(opener) {
            stubModel.localAPIEnabled = true
            stubServices.views = ["SettingsView", "PronunciationDictionarySheet"]
            const frame = createTemporaryObject(windowSized, root,
                                                { shell: fixture.makeShell([], true, true) })
            const control = findChild(frame.page, opener)
            control.forceActiveFocus(Qt.TabFocusReason)
            return frame.page
        }

        // Tab and Shift+Tab go round the sheet's controls, each showing its ring; Space presses
        // the one focused; Escape closes the sheet and the Details button has focus again.
        function test_theLocalAPISheetIsWalkedByKeysAlone() {
            const page = pageFocusedOn("localAPIDetails")
            keyClick(Qt.Key_Space)
            const sheet = findChild(page, "localAPISheet")
            tryVerify(() => sheet.opened)
            const order = ["close", "addressCopy", "tokenCopy", "openDocumentation", "done"]
            const walked = []
            const ringless = []
            for (let i = 0; i < 2 * order.length; ++i) {
                keyClick(Qt.Key_Tab)
                walked.push(focused().objectName)
                if (!findChild(focused(), "focusRing").visible)
                    ringless.push(focused().objectName)
            }
            compare(walked, order.concat(order))
            compare(ringless, [])
            const back = []
            for (let i = 0; i < order.length; ++i) {
                keyClick(Qt.Key_Tab, Qt.ShiftModifier)
                back.push(focused().objectName)
            }
            compare(back, ["openDocumentation", "tokenCopy", "addressCopy", "close", "done"])
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            keyClick(Qt.Key_Space)
            compare(stubServices.calls, ["copy " + stubModel.localAPIToken])
            compare(findChild(sheet.contentItem, "tokenCopy").text, "Copied")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            const details = findChild(page, "localAPIDetails")
            compare(focused(), details)
            verify(findChild(details, "focusRing").visible)
        }

        function test_aSheetOfSettingsKeepsTheKeyboardUntilEscape_data() {
            return [
                { tag: "local API", opener: "localAPIDetails", sheet: "localAPISheet" },
                { tag: "pronunciation dictionary", opener: "managePronunciations",
                  sheet: "pronunciationSheet" },
                { tag: "uninstall confirmation", opener: "uninstall", sheet: "alert" }
            ]
        }

        function test_aSheetOfSettingsKeepsTheKeyboardUntilEscape(data) {
            const page = pageFocusedOn(data.opener)
            keyClick(Qt.Key_Space)
            const sheet = findChild(page, data.sheet)
            tryVerify(() => sheet.opened)
            const popupItem = sheet.contentItem.parent
            const escaped = []
            for (let i = 0; i < 20; ++i) {
                keyClick(Qt.Key_Tab, i < 10 ? Qt.NoModifier : Qt.ShiftModifier)
                if (!holds(popupItem, focused()))
                    escaped.push(String(focused()))
            }
            compare(escaped, [])
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            compare(focused(), findChild(page, data.opener))
            compare(stubServices.calls, [])
        }

        // At the smallest window a long title beside a failure pushed the controls past the card.
        function test_aLongTitleWrapsSoTheControlStaysInTheCard() {
            fixture.useLanguage("fr")
            const frame = createTemporaryObject(windowSized, root,
                                                { shell: fixture.makeShell([], true, true), width: 670 })
            stubDelivery.voiceDesignPhase = stubDelivery.phase("failed", 0, {
                message: "Le téléchargement des modèles n’est pas disponible dans cette version." })
            const card = findChild(frame.page, "card")
            const accessory = findChild(frame.page, "voiceDesignAccessory")
            waitForRendering(frame)
            fixture.useLanguage("en")
            const right = accessory.mapToItem(card, accessory.width, 0).x
            verify(right <= card.width, right + " > " + card.width)
        }

        function test_openFolderSaysWhenNoApplicationCouldOpenIt() {
            const view = make()
            mouseClick(findChild(view, "openFolder"))
            verify(!findChild(view, "openFolderError").visible)
            stubModel.revealAnswer = "/tmp/Generations"
            mouseClick(findChild(view, "openFolder"))
            compare(findChild(view, "openFolderError").text,
                    "No application could open the folder. It is at /tmp/Generations.")
            verify(findChild(view, "openFolderError").visible)
        }

        function test_theButtonsReachTheirServices() {
            const view = make()
            mouseClick(findChild(view, "checkNow"))
            mouseClick(findChild(view, "openFolder"))
            mouseClick(findChild(view, "diagnostics"))
            compare(stubServices.calls, ["checkForUpdates"])
            compare(stubModel.calls, ["revealGenerations", "updateDiagnosticsConsent true"])
        }
    }
}
