import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "DesignSystem"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component { id: primary; PrimaryButtonStyle { text: "Create speech" } }
    Component { id: secondary; SecondaryButtonStyle { text: "Open in Studio" } }
    Component {
        id: header
        PageHeader {
            width: 400
            title: "Studio"

            Text { text: "trailing"; width: 60; height: 20 }
        }
    }

    function compareColor(actual, red, green, blue, alpha) {
        fuzzyCompare(actual.r, red / 255, 1e-6, "red")
        fuzzyCompare(actual.g, green / 255, 1e-6, "green")
        fuzzyCompare(actual.b, blue / 255, 1e-6, "blue")
        fuzzyCompare(actual.a, alpha, 1e-4, "alpha")
    }

    function test_palette_data() {
        return [
            { tag: "electricBlue", color: TalvoroColor.electricBlue, rgba: [0, 104, 255, 1] },
            { tag: "softBlue", color: TalvoroColor.softBlue, rgba: [169, 208, 255, 1] },
            { tag: "cloudBlue", color: TalvoroColor.cloudBlue, rgba: [204, 227, 255, 1] },
            { tag: "canvas", color: TalvoroColor.canvas, rgba: [246, 249, 255, 1] },
            { tag: "white", color: TalvoroColor.white, rgba: [255, 255, 255, 1] },
            { tag: "ink", color: TalvoroColor.ink, rgba: [0, 0, 0, 0.85] },
            { tag: "mutedInk", color: TalvoroColor.mutedInk, rgba: [0, 0, 0, 0.5] },
        ]
    }

    function test_palette(data) {
        compareColor(data.color, data.rgba[0], data.rgba[1], data.rgba[2], data.rgba[3])
    }

    function background(button) {
        return button.background
    }

    function test_buttonMetrics_data() {
        return [
            { tag: "primary", component: primary, height: 44, inset: 20, pixelSize: 13,
              weight: Font.Bold, label: [255, 255, 255], ground: [0, 104, 255], rest: 1 },
            { tag: "secondary", component: secondary, height: 36, inset: 16, pixelSize: 11,
              weight: Font.DemiBold, label: [0, 104, 255], ground: [204, 227, 255], rest: 0.64 },
        ]
    }

    function test_buttonMetrics(data) {
        const button = createTemporaryObject(data.component, testCase)
        compare(button.height, data.height)
        compare(button.leftPadding, data.inset)
        compare(button.rightPadding, data.inset)
        compare(button.width, button.contentItem.implicitWidth + 2 * data.inset)
        compare(button.font.pixelSize, data.pixelSize)
        compare(button.font.weight, data.weight)
        compareColor(button.contentItem.color, data.label[0], data.label[1], data.label[2], 1)
        compareColor(button.background.color, data.ground[0], data.ground[1], data.ground[2], 1)
        compare(button.background.radius, data.height / 2)
        compare(button.background.opacity, data.rest)
        compare(button.scale, 1)
    }

    function test_primaryPressShrinksAndDims() {
        const button = createTemporaryObject(primary, testCase)
        mousePress(button)
        // Eased over 0.12 seconds, not at once.
        verify(button.scale > 0.985)
        tryCompare(button, "scale", 0.985, 1000)
        tryCompare(button.background, "opacity", 0.82, 1000)
        mouseRelease(button)
        verify(button.scale < 1)
        tryCompare(button, "scale", 1, 1000)
        tryCompare(button.background, "opacity", 1, 1000)
    }

    function test_secondaryPressOnlyDeepensTheGround() {
        const button = createTemporaryObject(secondary, testCase)
        mousePress(button)
        compare(button.background.opacity, 0.92)
        compare(button.scale, 1)
        mouseRelease(button)
        compare(button.background.opacity, 0.64)
    }

    function test_buttonsIgnoreEnabled() {
        const button = createTemporaryObject(primary, testCase, { enabled: false })
        compare(button.background.opacity, 1)
        compare(button.contentItem.color, TalvoroColor.white)
    }

    function test_pageHeaderOrder_data() {
        return [{ tag: "no symbol", symbol: "" }, { tag: "symbol", symbol: "waveform" }]
    }

    function test_pageHeaderOrder(data) {
        const bar = createTemporaryObject(header, testCase, { symbol: data.symbol })
        waitForRendering(bar)
        const title = findChild(bar, "title")
        const trailing = findChild(bar, "trailing")
        const symbol = findChild(bar, "symbol")
        compare(bar.height, 48)
        compare(title.text, "Studio")
        compare(title.font.pixelSize, 28)
        compare(title.font.weight, Font.Bold)
        compare(title.x, 0)
        compare(symbol.visible, data.symbol !== "")
        compare(trailing.children.length, 1)
        if (data.symbol === "") {
            compare(trailing.x + trailing.width, bar.width)
        } else {
            verify(trailing.x + trailing.width < symbol.x)
            compare(symbol.x + symbol.width, bar.width)
            compare(symbol.height, 12)
            compare(symbol.color, TalvoroColor.mutedInk)
        }
    }

    // With no sound server to reach there is no audio output: the chime stays silent and says
    // nothing (the sound system itself reports once that it found no server).
    function test_launchChimeIsQuietWithoutAnOutput() {
        failOnWarning(/^(?!PulseAudioService: ).*/)
        LaunchChime.play()
        LaunchChime.play()
        verify(!LaunchChime.isOutputRunning())
    }
}
