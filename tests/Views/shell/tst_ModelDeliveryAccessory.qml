import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: root
    width: 600
    height: 200

    StubModel { id: stubModel }
    StubDelivery { id: stubDelivery }

    Component {
        id: accessory
        ModelDeliveryAccessory {
            model: stubModel
            modelDelivery: stubDelivery
        }
    }

    TestCase {
        name: "ModelDeliveryAccessory"
        when: windowShown

        property int choices: 0

        function init() {
            choices = 0
            stubModel.modelFolderRefusal = ""
            stubModel.calls = []
            stubDelivery.calls = []
            stubDelivery.basePhase = stubDelivery.phase("checking", 0)
            stubDelivery.voiceDesignPhase = stubDelivery.phase("checking", 0)
        }

        function make(kind) {
            return createTemporaryObject(accessory, root, {
                kind: kind, width: 400, height: 60, chooseFolder: () => choices += 1 })
        }

        function setPhase(kind, phase) {
            if (kind === "voiceDesign")
                stubDelivery.voiceDesignPhase = phase
            else
                stubDelivery.basePhase = phase
        }

        function test_eachPhaseOffersItsActions_data() {
            return [{ tag: "base", kind: "base" }, { tag: "voiceDesign", kind: "voiceDesign" }]
        }

        function test_eachPhaseOffersItsActions(data) {
            const view = make(data.kind)
            verify(findChild(view, "checking"))

            setPhase(data.kind, stubDelivery.phase("notInstalled", 2000))
            compare(findChild(view, "download").text, "Download · 2000 bytes")
            mouseClick(findChild(view, "download"))
            mouseClick(findChild(view, "chooseFolder"))
            compare(stubDelivery.calls, ["install " + data.kind])
            compare(choices, 1)

            setPhase(data.kind, stubDelivery.phase("downloading", 2000,
                                                   { fraction: 0.25, progressText: "500 bytes / 2000 bytes" }))
            compare(findChild(view, "progressBar").value, 0.25)
            compare(findChild(view, "progressText").text, "500 bytes / 2000 bytes")
            mouseClick(findChild(view, "cancel"))
            compare(stubDelivery.calls[1], "cancel " + data.kind)

            setPhase(data.kind, stubDelivery.phase("installed", 0, { folder: "/models/x" }))
            verify(findChild(view, "ready"))
            mouseClick(findChild(view, "change"))
            compare(choices, 2)
        }

        function test_aFailureOffersRetryOnlyWithAKnownSize_data() {
            return [{ tag: "no size", total: 0, button: "chooseFolder", call: undefined, choices: 1 },
                    { tag: "a size", total: 1, button: "retry", call: "install base", choices: 0 }]
        }

        function test_aFailureOffersRetryOnlyWithAKnownSize(data) {
            const view = make("base")
            stubDelivery.basePhase = stubDelivery.phase("failed", data.total,
                                                        { message: "Model delivery is unavailable in this build." })
            compare(findChild(view, "failureMessage").text, "Model delivery is unavailable in this build.")
            compare(findChild(view, "failureMessage").maximumLineCount, 2)
            verify(findChild(view, "failureMessage").width <= 230)
            mouseClick(findChild(view, data.button))
            compare(stubDelivery.calls[0], data.call)
            compare(choices, data.choices)
        }

        function test_eachRowFollowsOnlyItsOwnModel() {
            const base = make("base")
            const design = make("voiceDesign")
            design.y = 80
            stubDelivery.basePhase = stubDelivery.phase("downloading", 10)
            stubDelivery.voiceDesignPhase = stubDelivery.phase("downloading", 10)
            mouseClick(findChild(design, "cancel"))
            compare(stubDelivery.calls, ["cancel voiceDesign"])
            stubDelivery.voiceDesignPhase = stubDelivery.phase("notInstalled", 10)
            verify(findChild(base, "progressBar"))
            verify(findChild(design, "download"))
        }

        function test_aRefusedBaseFolderShowsInTheBaseRowOnly() {
            const base = make("base")
            const design = make("voiceDesign")
            design.y = 80
            stubDelivery.basePhase = stubDelivery.phase("installed", 0)
            stubDelivery.voiceDesignPhase = stubDelivery.phase("installed", 0)
            stubModel.modelFolderRefusal = "This build cannot verify this folder."
            compare(findChild(base, "failureMessage").text, "This build cannot verify this folder.")
            mouseClick(findChild(base, "chooseFolder"))
            compare(choices, 1)
            verify(findChild(design, "ready"))
        }

        function test_theFolderChooserLooksAgainWhetherOrNotAFolderWasChosen() {
            const view = createTemporaryObject(accessory, root, { kind: "base" })
            stubDelivery.basePhase = stubDelivery.phase("notInstalled", 10)
            mouseClick(findChild(view, "chooseFolder"))
            const dialog = findChild(view, "folderDialog")
            dialog.reject()
            compare(stubDelivery.calls, ["refresh"])

            mouseClick(findChild(view, "chooseFolder"))
            dialog.currentFolder = "file:///tmp"
            dialog.selectedFolder = "file:///tmp"
            dialog.accept()
            compare(stubModel.calls, ["useModelFolder file:///tmp"])
            compare(stubDelivery.calls, ["refresh", "refresh"])
        }
    }
}
