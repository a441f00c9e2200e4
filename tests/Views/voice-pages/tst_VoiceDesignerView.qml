import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 1100
    height: 1400

    StubModel {
        id: stub
    }

    Component {
        id: designerComponent

        VoiceDesignerView {
            anchors.fill: parent
            model: stub
        }
    }

    // The designer in a page of a given width.
    Component {
        id: framedComponent

        Item {
            height: 650
            VoiceDesignerView {
                anchors.fill: parent
                model: stub
            }
        }
    }

    readonly property string englishSample: "With quiet confidence, I give every sentence a natural rhythm, clear intention, and a warm human presence."

    TestCase {
        name: "VoiceDesignerView"
        when: windowShown

        function init() {
            stub.calls = []
            stub.voiceDesignModelURL = "/models/design"
            stub.isDesigningVoice = false
            stub.isGenerationLocked = false
        }

        function test_startValuesAndTheirInstruction() {
            const designer = createTemporaryObject(designerComponent, testRoot)
            compare(designer.name, "Nova")
            compare(designer.language, "english")
            compare(designer.previewText, testRoot.englishSample)
            verify(designer.completeInstruction().endsWith(
                       " Balance clarity with gentle warmth. Use natural conversational energy."))
            designer.advancedDirection = "  Slightly husky.\n"
            verify(designer.completeInstruction().endsWith(
                       "Use natural conversational energy. Slightly husky."))
        }

        // Around the window's usual width the tuning row and its wrapping preview editor settle
        // in one layout pass.
        function test_layingOutAtWindowWidthsWarnsOfNothing() {
            failOnWarning(/.*/)
            const frame = createTemporaryObject(framedComponent, testRoot, { width: 810 })
            for (let width = 810; width < 850; width += 3) {
                frame.width = width
                waitForRendering(frame)
            }
            stub.voiceDesignModelURL = ""
            waitForRendering(frame)
        }

        // Tab leaves the preview editor for the next control and writes nothing into the script.
        function test_tabLeavesThePreviewEditorAsTyped() {
            const designer = createTemporaryObject(designerComponent, testRoot)
            const editor = findChild(designer, "previewEditor")
            editor.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(designer.previewText, testRoot.englishSample)
            verify(!editor.activeFocus)
        }

        function test_aCardAlwaysReplacesTheName() {
            const designer = createTemporaryObject(designerComponent, testRoot)
            designer.name = "Typed"
            findChild(designer, "preset_narrator").clicked()
            compare(designer.preset, "narrator")
            compare(designer.name, "Atlas")
            designer.name = "Typed again"
            findChild(designer, "preset_narrator").clicked()
            compare(designer.name, "Atlas")
            // The narrator's mark name is no character variant, so it shows the plain brand mark.
            compare(findChild(findChild(designer, "preset_narrator"), "mark").resource, "rowan")
        }

        function test_anotherLanguageReplacesTheScriptAndAutomaticIsNotOffered() {
            const designer = createTemporaryObject(designerComponent, testRoot)
            designer.previewText = "Edited"
            designer.selectLanguage("english")
            compare(designer.previewText, "Edited")
            designer.selectLanguage("french")
            compare(designer.previewText, VoiceCatalog.designSample("french"))
            const picker = findChild(designer, "languagePicker")
            compare(picker.count, 10)
            compare(picker.currentValue, "french")
            compare(picker.indexOfValue("auto"), -1)
        }

        function test_createPassesTheFieldsAndReportsTheOutcome() {
            const designer = createTemporaryObject(designerComponent, testRoot)
            const created = createTemporaryObject(spyComponent, testRoot, { target: designer, signalName: "didCreateVoice" })
            designer.name = "  "
            designer.warmth = 0.7
            mouseClick(findChild(designer, "createButton"))
            const call = stub.callsNamed("createDesignedVoice")[0]
            compare(call.args[0], "  ")
            verify(call.args[1].indexOf("Make the timbre especially warm, rounded and human.") > 0)
            compare(call.args[2], testRoot.englishSample)
            compare(call.args[3], "english")

            stub.finish(false, "Creating speech…")
            const error = findChild(designer, "errorLine")
            verify(error.visible)
            compare(error.text, "Creating speech…")
            compare(designer.name, "  ")
            compare(created.count, 0)

            mouseClick(findChild(designer, "createButton"))
            verify(!error.visible)
            stub.finish(true)
            compare(created.count, 1)
        }

        function test_theButtonFollowsTheModel() {
            stub.voiceDesignModelURL = ""
            const designer = createTemporaryObject(designerComponent, testRoot)
            const button = findChild(designer, "createButton")
            verify(findChild(designer, "modelRequired").visible)
            verify(!button.enabled)
            compare(button.opacity, 0.35)
            stub.voiceDesignModelURL = "/models/design"
            verify(!findChild(designer, "modelRequired").visible)
            verify(button.enabled)
            compare(button.opacity, 1)
            compare(button.text, "Create this voice")
            stub.isDesigningVoice = true
            compare(button.text, "Designing two takes…")
            verify(!button.enabled)
        }

        function test_backAlwaysDismisses() {
            stub.isDesigningVoice = true
            const designer = createTemporaryObject(designerComponent, testRoot)
            const dismissed = createTemporaryObject(spyComponent, testRoot, { target: designer, signalName: "dismissDesigner" })
            mouseClick(findChild(designer, "backButton"))
            compare(dismissed.count, 1)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
