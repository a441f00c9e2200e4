import QtQuick
import QtTest
import Talvoro.Views

// The sheets of the voice pages in the smallest window the program allows: a sheet taller than
// the window scrolls, and its last button can be brought into sight and pressed.
Item {
    id: testRoot

    width: 860
    height: 620

    StubModel {
        id: stub
    }

    Component {
        id: cloneSheet

        Sheet {
            property alias form: form
            CloneVoiceSheet {
                id: form
                model: fixture.cloneModel
            }
        }
    }

    Component {
        id: editSheet

        Sheet {
            EditVoiceSheet {
                model: stub
                voice: ({ id: "V1", name: "Mara", transcript: "Hello there.", previewText: "",
                          previewLanguage: "", nativeLanguage: "" })
            }
        }
    }

    TestCase {
        name: "SheetsInASmallWindow"
        when: windowShown

        function init() {
            fixture.cloneModel.reset()
            fixture.microphoneStatus = "authorized"
            fixture.speechStatus = "authorized"
        }

        function cleanup() {
            fixture.useLanguage("en")
            testRoot.Window.window.width = 860
            testRoot.Window.window.height = 620
        }

        // Turns the wheel over the sheet's title until it shows its end.
        function scrollToEnd(sheet) {
            const scroller = sheet.contentItem
            for (let i = 0; i < 40 && !scroller.atYEnd; ++i) {
                mouseWheel(scroller, scroller.width / 2, 30, 0, -120)
                tryVerify(() => !scroller.moving)
            }
            verify(scroller.atYEnd)
        }

        // The button lies whole inside the sheet as it is shown and takes a click there.
        function verifyInSight(sheet, button) {
            const top = button.mapToItem(sheet.contentItem, 0, 0).y
            verify(top >= 0 && top + button.height <= sheet.contentItem.height,
                   button.objectName + " spans " + top + " to " + (top + button.height) + " of "
                   + sheet.contentItem.height)
        }

        // The sheet lies whole inside a window `height` high.
        function verifyInWindow(sheet, height) {
            verify(sheet.y >= 0 && sheet.y + sheet.height <= height,
                   "the sheet spans " + sheet.y + " to " + (sheet.y + sheet.height) + " of " + height)
        }

        function open(component) {
            const sheet = createTemporaryObject(component, testRoot)
            sheet.open()
            tryVerify(() => sheet.opened)
            return sheet
        }

        function test_theCloneSheetScrollsToItsCreateButton_data() {
            return [
                { tag: "English at 860 by 620", language: "en", width: 860, height: 620 },
                { tag: "French at 860 by 620", language: "fr", width: 860, height: 620 },
                { tag: "French at 1000 by 700", language: "fr", width: 1000, height: 700 },
                { tag: "Japanese at 860 by 620", language: "ja", width: 860, height: 620 }
            ]
        }

        // With a chosen file and the error line of a failed creation, the tallest the sheet gets.
        function test_theCloneSheetScrollsToItsCreateButton(data) {
            testRoot.Window.window.width = data.width
            testRoot.Window.window.height = data.height
            fixture.useLanguage(data.language)
            const sheet = open(cloneSheet)
            const session = sheet.form.session
            mouseClick(findChild(sheet.form, "importFileMode"))
            session.chooseFile("file:///music/My%20Interview.m4a")
            session.transcript = "Words."
            session.createVoice()
            fixture.cloneModel.finish(false, "Aucune voix claire n’a été trouvée dans cet échantillon : choisissez un enregistrement où une seule personne parle.", "")
            verify(findChild(sheet.form, "errorText").visible)
            waitForRendering(sheet.contentItem)
            verifyInWindow(sheet, data.height)
            scrollToEnd(sheet)
            const create = findChild(sheet.form, "createButton")
            verifyInSight(sheet, create)
            mouseClick(create)
            compare(fixture.cloneModel.calls.length, 2)
        }

        // Pressed from the keyboard, the create button stays in sight when the error line comes.
        function test_theFocusedButtonStaysInSightWhenAnErrorLineComes() {
            const sheet = open(cloneSheet)
            const session = sheet.form.session
            session.inputMode = "importFile"
            session.chooseFile("file:///music/My%20Interview.m4a")
            session.transcript = "Words."
            const create = findChild(sheet.form, "createButton")
            for (let i = 0; i < 20 && !create.activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            verify(create.activeFocus)
            keyClick(Qt.Key_Space)
            fixture.cloneModel.finish(false, "This audio file cannot be read.", "")
            tryVerify(() => !sheet.contentItem.moving)
            waitForRendering(sheet.contentItem)
            verifyInSight(sheet, create)
            verifyInSight(sheet, findChild(sheet.form, "errorText"))
        }

        function test_theEditSheetScrollsToItsSaveButton() {
            const sheet = open(editSheet)
            waitForRendering(sheet.contentItem)
            verifyInWindow(sheet, testRoot.height)
            scrollToEnd(sheet)
            verifyInSight(sheet, findChild(sheet.contentItem, "saveButton"))
        }
    }
}
