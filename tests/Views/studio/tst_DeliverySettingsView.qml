import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "DeliverySettingsView"
    width: 400
    height: 500
    visible: true
    when: windowShown

    Component { id: stubModel; StubModel {} }
    Component { id: popover; DeliverySettingsView {} }

    function makeView(properties) {
        const model = stubModel.createObject(null, properties || {})
        const view = createTemporaryObject(popover, testCase, { model: model })
        verify(view)
        return view
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found, name)
        return found
    }

    function test_theDetectedLineShowsForAnAutomaticChoice_data() {
        return [
            { tag: "auto", language: "auto", shows: true },
            { tag: "unknown", language: "klingon", shows: true },
            { tag: "english", language: "english", shows: false },
            { tag: "russian", language: "russian", shows: false }
        ]
    }

    function test_theDetectedLineShowsForAnAutomaticChoice(data) {
        const view = makeView({ language: data.language, resolvedSpeechLanguage: "japanese" })
        const line = child(view, "detectedLine")
        compare(line.visible, data.shows)
        compare(line.text, "Detected: Japanese")
    }

    function test_theChoicesShowTheModelsValuesWithoutStoringThem() {
        const view = makeView({ language: "french", deliveryAmount: 0.8, takeCount: 2 })
        const languages = child(view, "languageChoice")
        compare(languages.count, 11)
        compare(languages.currentText, "French")
        compare(child(view, "takeChoice").currentText, "2 takes")
        compare(child(view, "styleSlider").value, 0.8)
        compare(view.model.callsNamed("persistSettings").length, 0)
    }

    function test_eachChangeIsWrittenAndStored() {
        const view = makeView({})
        const takes = child(view, "takeChoice")
        takes.currentIndex = 2
        takes.activated(2)
        compare(view.model.takeCount, 3)
        compare(view.model.callsNamed("persistSettings").length, 1)

        const languages = child(view, "languageChoice")
        languages.currentIndex = 4
        languages.activated(4)
        compare(view.model.language, "japanese")
        compare(view.model.callsNamed("persistSettings").length, 2)

        const slider = child(view, "styleSlider")
        mouseClick(slider, slider.width - 2, slider.height / 2)
        verify(view.model.deliveryAmount > 0.9)
        compare(view.model.callsNamed("persistSettings").length, 3)

        // A change made elsewhere while the popover exists shows and is stored too.
        view.model.language = "german"
        compare(languages.currentText, "German")
        compare(view.model.callsNamed("persistSettings").length, 4)
    }
}
