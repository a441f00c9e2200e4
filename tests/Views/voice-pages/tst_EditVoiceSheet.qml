import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 600
    height: 800

    StubModel {
        id: stub
    }

    Component {
        id: sheetComponent

        EditVoiceSheet {
            model: stub
        }
    }

    function voice(fields) {
        return Object.assign({ id: "V1", name: "Mara", transcript: "Hello there.", previewText: "",
                               previewLanguage: "", nativeLanguage: "" }, fields)
    }

    TestCase {
        name: "EditVoiceSheet"
        when: windowShown

        function init() {
            stub.calls = []
        }

        function test_startsWithTheVoiceAndASampleWhenItHasNoPreviewText() {
            const own = createTemporaryObject(sheetComponent, testRoot, { voice: voice({ previewText: "Mine." }) })
            compare(own.name, "Mara")
            compare(own.transcript, "Hello there.")
            compare(own.previewText, "Mine.")
            const sample = createTemporaryObject(sheetComponent, testRoot, { voice: voice({ previewLanguage: "spanish" }) })
            compare(sample.previewText, VoiceCatalog.designSample("spanish"))
        }

        function test_saveNeedsANameAndAPreviewText_data() {
            return [
                { tag: "filled", name: "Mara", preview: "Text.", transcript: "", enabled: true },
                { tag: "blank name", name: "   ", preview: "Text.", transcript: "Words", enabled: false },
                { tag: "blank preview", name: "Mara", preview: " \n ", transcript: "Words", enabled: false },
            ]
        }

        function test_saveNeedsANameAndAPreviewText(data) {
            const sheet = createTemporaryObject(sheetComponent, testRoot, { voice: voice({}) })
            sheet.name = data.name
            sheet.previewText = data.preview
            sheet.transcript = data.transcript
            compare(findChild(sheet, "saveButton").enabled, data.enabled)
        }

        function test_savingShowsProgressAndAFailureKeepsTheTexts() {
            const sheet = createTemporaryObject(sheetComponent, testRoot, { voice: voice({ previewText: "Old." }) })
            const dismissed = createTemporaryObject(spyComponent, testRoot, { target: sheet, signalName: "dismiss" })
            const save = findChild(sheet, "saveButton")
            sheet.name = " Nova "
            mouseClick(save)
            compare(stub.callsNamed("updateVoice")[0].args, ["V1", " Nova ", "Hello there.", "Old."])
            compare(save.text, "Regenerating sample…")
            verify(!save.enabled)
            verify(findChild(sheet, "progress").visible)
            stub.generationProgress = 0.4
            compare(findChild(sheet, "progress").value, 0.4)

            stub.finish(false, "The local voice model is not ready.")
            compare(findChild(sheet, "errorLine").text, "The local voice model is not ready.")
            compare(save.text, "Save")
            verify(save.enabled)
            compare(sheet.name, " Nova ")
            compare(dismissed.count, 0)

            mouseClick(save)
            verify(!findChild(sheet, "errorLine").visible)
            stub.finish(true)
            compare(dismissed.count, 1)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
