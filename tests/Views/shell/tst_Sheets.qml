import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 1000
    height: 700

    StubModel { id: stubModel }
    StubServices { id: stubServices }

    Component {
        id: consent
        DiagnosticsConsentSheet {}
    }
    Component {
        id: localAPI
        LocalAPISettingsSheet {
            model: stubModel
            services: stubServices
        }
    }
    Component {
        id: uninstall
        UninstallConfirmation {
            services: stubServices
        }
    }

    TestCase {
        name: "Sheets"
        when: windowShown

        function init() {
            stubServices.calls = []
            stubServices.uninstallAnswer = ""
            stubServices.documentationAnswer = ""
            stubServices.uninstallRemovesProgram = true
            stubModel.localAPIFailureReason = ""
        }

        function test_theConsentSheetOnlyHandsOnTheAnswer() {
            const answers = []
            const sheet = createTemporaryObject(consent, root, { completion: share => answers.push(share) })
            mouseClick(findChild(sheet, "notNow"))
            mouseClick(findChild(sheet, "share"))
            compare(answers, [false, true])
            verify(sheet.visible)
        }

        function test_theConsentTextWrapsWithinTheSheetInEveryLanguage_data() {
            return [{ tag: "fr" }, { tag: "ja" }]
        }

        function test_theConsentTextWrapsWithinTheSheetInEveryLanguage(data) {
            fixture.useLanguage(data.tag)
            const sheet = createTemporaryObject(consent, root)
            const body = findChild(sheet, "body")
            fixture.useLanguage("en")
            verify(body.text !== "Share anonymous performance and error diagnostics. Your text, audio, voice names and files are never included.")
            compare(sheet.width, 480)
            verify(!body.truncated)
            verify(body.lineCount > 1)
        }

        function test_anUnavailableAPIIsNotPresentedAsServing() {
            const sheet = createTemporaryObject(localAPI, root)
            verify(!findChild(sheet, "unavailableReason").visible)
            stubModel.localAPIFailureReason = "Port 5105 is in use by another program."
            compare(findChild(sheet, "unavailableReason").text,
                    "The local API is not running. Port 5105 is in use by another program.")
            verify(findChild(sheet, "unavailableReason").visible)
            compare(findChild(sheet, "addressBlock").opacity, 0.45)
        }

        function test_copyingMarksOnlyThatValue() {
            const sheet = createTemporaryObject(localAPI, root)
            const address = findChild(sheet, "addressCopy")
            const token = findChild(sheet, "tokenCopy")
            compare(findChild(sheet, "addressValue").text, "http://127.0.0.1:5105/v1")
            mouseClick(address)
            compare(stubServices.calls, ["copy http://127.0.0.1:5105/v1"])
            compare(address.text, "Copied")
            compare(token.text, "Copy")
            mouseClick(token)
            compare(stubServices.calls[1], "copy " + stubModel.localAPIToken)
            compare(address.text, "Copy")
            compare(token.text, "Copied")
        }

        function test_closingAndDocumentation() {
            let dismissals = 0
            const sheet = createTemporaryObject(localAPI, root, { dismiss: () => dismissals += 1 })
            mouseClick(findChild(sheet, "close"))
            mouseClick(findChild(sheet, "done"))
            mouseClick(findChild(sheet, "openDocumentation"))
            compare(dismissals, 2)
            compare(stubServices.calls, ["openLocalAPIDocumentation"])
        }

        function test_documentationThatCannotBeOpenedSaysWhere() {
            const sheet = createTemporaryObject(localAPI, root)
            const error = findChild(sheet, "documentationError")
            mouseClick(findChild(sheet, "openDocumentation"))
            verify(!error.visible)
            stubServices.documentationAnswer = "No application could open the documentation. It is at /opt/LOCAL_API.md."
            mouseClick(findChild(sheet, "openDocumentation"))
            verify(error.visible)
            compare(error.text, stubServices.documentationAnswer)
        }

        function test_theButtonsStayInsideTheSheet_data() {
            return [{ tag: "en" }, { tag: "ja" }]
        }

        function test_theButtonsStayInsideTheSheet(data) {
            fixture.useLanguage(data.tag)
            const sheet = createTemporaryObject(localAPI, root)
            fixture.useLanguage("en")
            const buttons = findChild(sheet, "buttons")
            waitForItemPolished(buttons.parent)
            const bottom = buttons.mapToItem(sheet, 0, buttons.height).y
            verify(bottom <= sheet.height - 24, "buttons end at " + bottom + " of " + sheet.height)
        }

        function test_cancellingTheUninstallDoesNothing() {
            const control = createTemporaryObject(uninstall, root)
            mouseClick(findChild(control, "uninstall"))
            const alert = findChild(control, "alert")
            tryVerify(() => alert.opened)
            mouseClick(findChild(alert, "cancel"))
            tryVerify(() => !alert.visible)
            compare(stubServices.calls, [])
            compare(control.errorMessage, "")
        }

        function test_aFailedUninstallShowsWhy() {
            stubServices.uninstallAnswer = "Permission denied"
            const control = createTemporaryObject(uninstall, root)
            mouseClick(findChild(control, "uninstall"))
            const alert = findChild(control, "alert")
            tryVerify(() => alert.opened)
            mouseClick(findChild(alert, "confirm"))
            compare(stubServices.calls, ["uninstall"])
            compare(findChild(control, "errorMessage").text, "Permission denied")
            verify(findChild(control, "errorMessage").visible)
        }
    
        function test_theAlertSaysWhetherTheProgramGoes_data() {
            return [
                { tag: "user install", removes: true,
                  message: "This removes Talvoro, your custom voices, the generations kept inside Talvoro and its settings. Models and audio stored elsewhere are kept." },
                { tag: "installed elsewhere", removes: false,
                  message: "This removes your custom voices, the generations kept inside Talvoro and its settings. The program itself stays where it was installed: remove it with your package manager or the way you installed it. Models and audio stored elsewhere are kept." }
            ]
        }

        function test_theAlertSaysWhetherTheProgramGoes(data) {
            stubServices.uninstallRemovesProgram = data.removes
            const control = createTemporaryObject(uninstall, root)
            mouseClick(findChild(control, "uninstall"))
            const alert = findChild(control, "alert")
            tryVerify(() => alert.opened)
            compare(findChild(alert, "message").text, data.message)
        }
    }
}
