import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 1000
    height: 700

    QtObject {
        id: fakeChime
        property int plays: 0
        function play() { plays += 1 }
    }

    Component {
        id: overlay
        FirstLaunchExperience {
            anchors.fill: parent
            chime: fakeChime
        }
    }

    StubModel { id: stubModel }
    StubDelivery { id: stubDelivery }

    TestCase {
        name: "FirstLaunchExperience"
        when: windowShown

        property int completions: 0

        function init() {
            completions = 0
            fakeChime.plays = 0
            stubModel.modelURL = ""
            stubModel.modelFolderRefusal = ""
            stubModel.calls = []
            stubDelivery.calls = []
            stubDelivery.basePhase = stubDelivery.phase("checking", 0)
        }

        function make(properties) {
            const model = stubModel
            const values = Object.assign({ model: stubModel, modelDelivery: stubDelivery,
                                           completion: () => completions += 1 }, properties || {})
            return createTemporaryObject(overlay, root, values)
        }

        function control(view) {
            return findChild(view, "deliveryControl").item
        }

        function test_skipAndStartWithinTheFadeCompleteOnce() {
            stubModel.modelURL = "/models/base"
            const view = make({ reduceMotion: true })
            mouseClick(findChild(view, "skip"))
            mouseClick(control(view))
            view.finish()
            verify(view.fadesOut)
            tryCompare(this, "completions", 1)
            wait(50)
            compare(completions, 1)
        }

        function test_theCompletionFollowsAnOverlayThatIsGone() {
            const view = make({ reduceMotion: true })
            view.finish()
            view.destroy()
            tryCompare(this, "completions", 1)
        }

        function test_reducedMotionRevealsAtOnceThenPlaysTheChime() {
            const view = make({ reduceMotion: true, playsSound: true })
            verify(view.revealsMark)
            verify(view.revealsGuide)
            compare(fakeChime.plays, 1)
            // Nothing moves or fades in: both stand at their places from the first frame.
            const mark = findChild(view, "mark")
            const guide = findChild(view, "guide")
            compare([mark.opacity, mark.scale, mark.transform[0].y], [1, 1, 0])
            compare([guide.opacity, guide.transform[0].y], [1, 0])
        }

        function test_theChimeStartsWithTheRevealOnlyWhenAskedFor() {
            const silent = make({ playsSound: false })
            compare(fakeChime.plays, 0)
            silent.destroy()
            const view = make({ playsSound: true })
            compare(fakeChime.plays, 1)
            verify(view.revealsMark)
            verify(!view.revealsGuide)
            verify(!findChild(view, "guide").enabled)
            tryVerify(() => view.revealsGuide, 3000)
            verify(findChild(view, "guide").enabled)
        }

        function test_theControlFollowsTheBasePhaseWithoutAModel() {
            const view = make({ reduceMotion: true })
            compare(findChild(view, "title").text, "Your voice model, on this computer.")
            verify(!findChild(view, "skip").visible)
            compare(control(view).objectName, "")

            stubDelivery.basePhase = stubDelivery.phase("notInstalled", 2000)
            compare(control(view).objectName, "download")
            compare(control(view).text, "Download model · 2000 bytes")
            mouseClick(control(view))
            compare(stubDelivery.calls, ["install base"])

            stubDelivery.basePhase = stubDelivery.phase("downloading", 2000,
                                                        { fraction: 1, progressText: "3 KB / 2 KB" })
            compare(findChild(view, "progressBar").value, 1)
            compare(findChild(view, "progressText").text, "3 KB / 2 KB")
            mouseClick(findChild(view, "cancel"))
            compare(stubDelivery.calls[1], "cancel base")

            stubDelivery.basePhase = stubDelivery.phase("failed", 0, { message: "No service." })
            compare(findChild(view, "failureMessage").text, "No service.")
            compare(findChild(view, "failureMessage").maximumLineCount, 2)
            mouseClick(findChild(view, "retry"))
            compare(stubDelivery.calls[2], "install base")

            stubDelivery.basePhase = stubDelivery.phase("installed", 0)
            compare(control(view).objectName, "startCreating")
        }

        function test_aRefusedFolderIsShownWithTheChooserAndNoRetry() {
            stubDelivery.basePhase = stubDelivery.phase("notInstalled", 10)
            stubModel.modelFolderRefusal = "This build cannot verify this folder."
            const view = make({ reduceMotion: true })
            compare(findChild(view, "failureMessage").text, "This build cannot verify this folder.")
            // No download is offered, so none is advised.
            compare(findChild(view, "subtitle").text, "Speech generation stays private and local.")
            compare(findChild(view, "retry").visible, false)
            verify(findChild(view, "chooseFolder").visible)
        }

        function test_aKnownModelOffersStartWhateverThePhase() {
            stubModel.modelURL = "/models/base"
            stubDelivery.basePhase = stubDelivery.phase("failed", 10, { message: "Offline." })
            const view = make({ reduceMotion: true })
            compare(findChild(view, "title").text, "Ready to create.")
            verify(findChild(view, "skip").visible)
            compare(control(view).objectName, "startCreating")
        }

        function test_theChooserIsNotOpenedWhileAGenerationHoldsTheModel() {
            stubModel.isGenerationLocked = true
            stubDelivery.basePhase = stubDelivery.phase("failed", 0, { message: "No service." })
            const view = make({ reduceMotion: true })
            mouseClick(findChild(view, "chooseFolder"))
            compare(stubDelivery.calls, ["refresh"])
            stubModel.isGenerationLocked = false
        }
    }
}
