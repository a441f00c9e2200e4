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

    TestCase {
        name: "TalvoroApp"
        when: windowShown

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
