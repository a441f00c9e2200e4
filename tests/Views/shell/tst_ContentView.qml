import QtQuick
import QtQuick.Templates as T
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 1000
    height: 700

    Component {
        id: contentView
        ContentView {
            anchors.fill: parent
            model: StubModel {}
            modelDelivery: StubDelivery {}
            services: StubServices {}
        }
    }

    Component {
        id: reducedMotionServices
        StubServices { reducesMotion: true }
    }

    TestCase {
        name: "ContentView"
        when: windowShown

        function make(arguments, completed, hasModel, services) {
            const shell = fixture.makeShell(arguments, completed, hasModel)
            const properties = { shell: shell }
            if (services)
                properties.services = services
            return createTemporaryObject(contentView, root, properties)
        }

        // The first button under `item` that reads `text`.
        function buttonLabelled(item, text) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.text === text && child.clicked !== undefined)
                    return child
                const found = buttonLabelled(child, text)
                if (found)
                    return found
            }
            return null
        }

        function row(view, page) {
            return findChild(view, "page-" + page)
        }

        function test_qaPageOpensAndHighlightsItsPage() {
            const view = make(["Talvoro", "--qa-page", "settings"], true, true)
            verify(row(view, "settings").highlighted)
            verify(!row(view, "studio").highlighted)
            const loader = findChild(view, "pageLoader")
            tryVerify(() => loader.item !== null)
            compare(loader.item.shell, view.shell)
        }

        function test_withoutAPageTheStudioShowsAndNoRowIsHighlighted() {
            const view = make(["Talvoro", "--qa-page", "Voices"], true, true)
            compare(view.shell.shownPage, "studio")
            for (const page of ["studio", "projects", "voices", "settings"])
                verify(!row(view, page).highlighted, page)
            // The Studio page is not part of this build: an empty page shows.
            compare(findChild(view, "pageLoader").item, null)
        }

        function test_clickingARowSelectsItsPage() {
            const view = make(["Talvoro"], true, true)
            view.shell.answerDiagnostics(false)
            tryVerify(() => !findChild(view, "consentSheet").visible)
            mouseClick(row(view, "settings"))
            compare(view.shell.page, "settings")
            verify(row(view, "settings").highlighted)
            tryVerify(() => findChild(view, "pageLoader").item !== null)
        }

        // By keys alone: Tab reaches a row, which shows the ring, and Space selects its page.
        function test_theKeyboardReachesAndSelectsAPage() {
            const view = make(["Talvoro"], true, true)
            view.shell.answerDiagnostics(false)
            tryVerify(() => !findChild(view, "consentSheet").visible)
            verify(tabTo("page-voices"))
            verify(findChild(row(view, "voices"), "focusRing").visible)
            keyClick(Qt.Key_Space)
            compare(view.shell.page, "voices")
        }

        function test_theOverlayCoversAFirstLaunchAndTheQuestionFollowsIt() {
            const view = make(["Talvoro"], false, true)
            const overlay = findChild(view, "firstLaunch")
            verify(overlay.active)
            const sheet = findChild(view, "consentSheet")
            verify(!sheet.visible)

            overlay.item.finish()
            tryVerify(() => !overlay.active)
            tryVerify(() => sheet.opened)
            mouseClick(findChild(sheet.contentItem, "share"))
            verify(view.shell.didChooseAnonymousDiagnostics)
            tryVerify(() => !sheet.visible)
        }

        function focused() { return root.Window.activeFocusItem }

        // Tab until the control named `name` has focus; false when it never comes.
        function tabTo(name) {
            for (let i = 0; i < 20 && focused().objectName !== name; ++i)
                keyClick(Qt.Key_Tab)
            return focused().objectName === name
        }

        // While the first-launch overlay is up, Tab only goes round its own buttons.
        function test_theKeyboardStaysOnTheFirstLaunchOverlay() {
            // Over the Settings page, whose controls would otherwise take the keyboard.
            const view = make(["Talvoro", "--qa-page", "settings"], false, true)
            view.model.modelURL = "file:///models/base"
            tryVerify(() => findChild(view, "pageLoader").item !== null)
            const overlay = findChild(view, "firstLaunch")
            tryVerify(() => overlay.item.revealsGuide)
            const outside = []
            for (let i = 0; i < 8; ++i) {
                keyClick(Qt.Key_Tab)
                let step = focused()
                while (step && step !== overlay)
                    step = step.parent
                if (!step)
                    outside.push(String(focused()))
            }
            compare(outside, [])
        }

        // Escape closes the diagnostics question without an answer, so it comes again.
        function test_escapeClosesTheDiagnosticsQuestionUnanswered() {
            const view = make(["Talvoro"], true, true)
            const sheet = findChild(view, "consentSheet")
            tryVerify(() => sheet.opened)
            verify(tabTo("share"))
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            verify(!view.shell.showsDiagnosticsConsent)
            verify(!view.shell.didChooseAnonymousDiagnostics)
        }

        // After the file chooser opened from the keyboard has closed, the keyboard is back on
        // its button inside the sheet, and Escape closes the sheet.
        function test_theCloneSheetKeepsTheKeyboardAcrossItsFileChooser() {
            const view = make(["Talvoro"], true, true)
            view.services.views = ["CloneVoiceSheet"]
            view.shell.answerDiagnostics(false)
            view.shell.requestVoiceCreator()
            const sheet = findChild(view, "cloneSheet")
            tryVerify(() => sheet.opened)
            verify(tabTo("importFileMode"))
            keyClick(Qt.Key_Space)
            verify(tabTo("chooseFileButton"))
            keyClick(Qt.Key_Space)
            const chooser = findChild(findChild(sheet.contentItem, "cloneVoiceSheet"), "fileDialog")
            tryVerify(() => chooser.visible)
            chooser.reject()
            tryVerify(() => !chooser.visible)
            compare(focused().objectName, "chooseFileButton")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            verify(!view.shell.showsVoiceCreator)
        }

        // The clone sheet's file chooser opens over the sheet, where a click reaches it.
        function test_theCloneSheetsFileChooserComesAboveTheSheet() {
            const view = make(["Talvoro"], true, true)
            view.services.views = ["CloneVoiceSheet"]
            view.shell.answerDiagnostics(false)
            view.shell.requestVoiceCreator()
            const sheet = findChild(view, "cloneSheet")
            tryVerify(() => sheet.opened)
            const content = findChild(sheet.contentItem, "cloneVoiceSheet")
            mouseClick(findChild(content, "importFileMode"))
            mouseClick(findChild(content, "chooseFileButton"))
            const chooser = findChild(content, "fileDialog")
            tryVerify(() => chooser.visible)
            let list = null
            tryVerify(() => (list = findChild(T.Overlay.overlay, "fileDialogListView")) !== null)
            let dialogItem = list
            while (dialogItem.parent !== T.Overlay.overlay)
                dialogItem = dialogItem.parent
            mouseClick(buttonLabelled(dialogItem, "Cancel"))
            tryVerify(() => !chooser.visible)
        }

        function test_theOverlayFollowsTheDesktopsReducedMotion() {
            const services = createTemporaryObject(reducedMotionServices, root)
            const overlay = findChild(make(["Talvoro"], false, true, services), "firstLaunch")
            verify(overlay.item.reduceMotion)
            // Everything is revealed at once.
            verify(overlay.item.revealsGuide)
        }

        function test_noBaseModelBringsTheOverlayBackAfterTheCheck() {
            const view = make(["Talvoro"], true, false)
            verify(findChild(view, "firstLaunch").active)
            verify(view.shell.didCompleteFirstLaunch)
            verify(!findChild(view, "consentSheet").visible)
        }
    }
}
