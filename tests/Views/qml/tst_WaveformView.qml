import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "WaveformView"
    width: 500
    height: 200
    visible: true
    when: windowShown

    Component {
        id: waveform
        WaveformView { width: 400; height: 58 }
    }

    SignalSpy { id: seeks; signalName: "seek" }
    Component { id: spy; SignalSpy {} }

    function cleanup() {
        seeks.clear()
        fixture.useLanguage("en")
    }

    function test_readsNinetySixPeaks() {
        const view = createTemporaryObject(waveform, testCase,
                                           { url: fixture.audioFile("loud", 960, 0.5) })
        tryCompare(view.samples, "length", 96)
        for (let i = 0; i < 96; ++i)
            compare(view.samples[i], 0.5)
    }

    function test_unreadableFileDrawsNothing() {
        const view = createTemporaryObject(waveform, testCase,
                                           { url: "file:///nonexistent/take.wav", progress: 0.5 })
        // The failed reading reports its (empty) peaks like any other.
        const reading = createTemporaryObject(spy, testCase,
                                              { target: findChild(view, "bars"),
                                                signalName: "samplesChanged" })
        reading.wait()
        compare(view.samples.length, 0)
        const image = grabImage(view)
        for (let x = 0; x < view.width; x += 7)
            compare(image.pixel(x, 29), image.pixel(0, 0))
    }

    function test_newFileReplacesThePeaks() {
        const view = createTemporaryObject(waveform, testCase,
                                           { url: fixture.audioFile("first", 96, 0.25) })
        tryCompare(view.samples, "length", 96)
        view.url = fixture.audioFile("second", 96, 0.75)
        tryVerify(() => view.samples[0] === 0.75)
    }

    function test_seeking_data() {
        return [
            { tag: "click at three quarters", from: 300, to: 300, last: 0.75 },
            { tag: "drag past the right edge", from: 200, to: 480, last: 1.2 },
            { tag: "drag past the left edge", from: 200, to: -40, last: -0.1 },
        ]
    }

    function test_seeking(data) {
        const view = createTemporaryObject(waveform, testCase, { seekable: true })
        seeks.target = view
        mousePress(view, data.from, 20)
        mouseMove(view, data.to, 20)
        mouseRelease(view, data.to, 20)
        verify(seeks.count >= 1)
        fuzzyCompare(seeks.signalArguments[0][0], data.from / 400, 1e-9)
        fuzzyCompare(seeks.signalArguments[seeks.count - 1][0], data.last, 1e-9)
    }

    function test_notSeekableIgnoresClicks() {
        const view = createTemporaryObject(waveform, testCase)
        seeks.target = view
        mouseClick(view, 300, 20)
        compare(seeks.count, 0)
    }

    function test_accessibleLabelIsLocalised_data() {
        return [{ tag: "en", label: "Audio waveform" }, { tag: "fr", label: "Forme d’onde audio" }]
    }

    function test_accessibleLabelIsLocalised(data) {
        fixture.useLanguage(data.tag)
        const view = createTemporaryObject(waveform, testCase)
        compare(view.Accessible.name, data.label)
    }
}
