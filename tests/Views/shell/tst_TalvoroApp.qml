import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 400
    height: 300

    Component {
        id: appComponent
        TalvoroApp {
            model: StubModel {}
            modelDelivery: StubDelivery {}
            services: StubServices {
                views: []
            }
        }
    }

    Component {
        id: reportComponent
        Alert {
            title: "Software updates"
            standardButtons: Dialog.Ok
            defaultButton: Dialog.Ok
        }
    }

    TestCase {
        name: "TalvoroApp"
        when: windowShown

        // The report's OK button has the keyboard and shows so; Return accepts the report.
        function test_theDefaultButtonOfAnAlertTakesReturn() {
            const report = createTemporaryObject(reportComponent, root)
            let accepted = 0
            report.accepted.connect(() => ++accepted)
            report.open()
            tryVerify(() => report.opened)
            const ok = report.standardButton(Dialog.Ok)
            tryVerify(() => ok.activeFocus)
            verify(ok.visualFocus)
            keyClick(Qt.Key_Return)
            tryVerify(() => !report.visible)
            compare(accepted, 1)
        }

        // The window's two dialogs lay out without a binding loop.
        function test_theUpdateReportAndAboutOpenWithoutWarnings() {
            failOnWarning(/.*/)
            const window = createTemporaryObject(appComponent, root,
                                                 { shell: fixture.makeShell(["Talvoro"], true, true) })
            tryVerify(() => window.active || window.visible)
            window.services.updateCheckFinished("Updates come with the system's package manager.")
            const report = findChild(window, "updateReport")
            tryVerify(() => report.opened)
            compare(findChild(report, "updateMessage").text, "Updates come with the system's package manager.")
            report.close()
            const about = findChild(window, "about")
            about.open()
            tryVerify(() => about.opened)
            about.close()
        }
    }
}
