import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "Branding"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component { id: logo; TalvoroLogo { width: 148; height: 42 } }
    Component { id: mark; TalvoroMark { width: 72; height: 132 } }
    Component { id: character; VoiceCharacter { width: 62; height: 46 } }

    function cleanup() {
        fixture.useResources("shipped")
    }

    function test_logo_data() {
        return [
            { tag: "in Branding", resources: "shipped", image: true },
            { tag: "at the top", resources: "top", image: true },
            { tag: "missing", resources: "none", image: false },
        ]
    }

    function test_logo(data) {
        fixture.useResources(data.resources)
        const view = createTemporaryObject(logo, testCase)
        compare(findChild(view, "image").available, data.image)
        const fallback = findChild(view, "fallback")
        compare(fallback.visible, !data.image)
        compare(fallback.text, "Talvoro")
        compare(fallback.color, TalvoroColor.electricBlue)
        compare(fallback.font.weight, Font.Bold)
        compare(view.Accessible.name, "Talvoro")
    }

    function test_mark_data() {
        return [
            { tag: "shipped", resources: "shipped", image: true },
            { tag: "missing", resources: "none", image: false },
        ]
    }

    function test_mark(data) {
        fixture.useResources(data.resources)
        const view = createTemporaryObject(mark, testCase)
        compare(findChild(view, "image").available, data.image)
        const fallback = findChild(view, "fallback")
        compare(fallback.visible, !data.image)
        compare(fallback.name, "waveform")
        verify(fallback.available)
        compare(fallback.color, TalvoroColor.electricBlue)
    }

    function test_characterInsetsTheMark() {
        const view = createTemporaryObject(character, testCase, { resource: "milo" })
        const image = findChild(view, "image")
        verify(image.available)
        compare(image.parent.x, 8)
        compare(image.parent.y, 2)
        compare(image.width, 62 - 16)
        compare(image.height, 46 - 4)
    }

    function test_characterFallsBack_data() {
        return [
            { tag: "known", resources: "shipped", resource: "Milo", image: true },
            { tag: "unknown name", resources: "shipped", resource: "rowan", image: true },
            { tag: "no name", resources: "shipped", resource: "", image: true },
            { tag: "no brand file", resources: "none", resource: "milo", image: false },
        ]
    }

    function test_characterFallsBack(data) {
        fixture.useResources(data.resources)
        const view = createTemporaryObject(character, testCase, { resource: data.resource })
        compare(findChild(view, "image").available, data.image)
        const fallback = findChild(view, "fallback")
        compare(fallback.visible, !data.image)
        // Without a brand file the fallback mark shows its own fallback, the waveform symbol.
        compare(findChild(fallback, "fallback").visible, !data.image)
    }

    function test_characterDrawsTheVariant() {
        const plain = createTemporaryObject(character, testCase, { resource: "" })
        const milo = createTemporaryObject(character, testCase, { resource: "milo", x: 100 })
        const sameMilo = createTemporaryObject(character, testCase, { resource: "MILO", x: 200 })
        waitForRendering(milo)
        const plainImage = grabImage(plain)
        const miloImage = grabImage(milo)
        verify(!miloImage.equals(plainImage))
        verify(miloImage.equals(grabImage(sameMilo)))
    }
}
