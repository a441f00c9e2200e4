import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 400
    height: 500

    StubModel {
        id: stub
    }

    Component {
        id: cardComponent

        VoiceCard {
            width: 300
            model: stub
        }
    }

    function voice(fields) {
        return Object.assign({ id: "V1", name: "Mara", transcript: "", isBuiltIn: false,
                               builtInResource: "", nativeLanguage: "", cardDescription: "",
                               languageVariants: [] }, fields)
    }

    function variant(language, extra) {
        return Object.assign({ language: language, accentLanguage: "", isNative: false }, extra ?? {})
    }

    function pills(card) {
        const found = []
        const search = item => {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === "languagePill")
                    found.push(child)
                search(child)
            }
        }
        search(card)
        return found
    }

    TestCase {
        name: "VoiceCard"
        when: windowShown

        function init() {
            stub.calls = []
            stub.previewLanguageCode = "en"
            stub.playingVoiceID = ""
            stub.isPlaying = false
            stub.isGenerationLocked = false
            stub.previews = ({})
        }

        function test_effectivePreviewLanguage_data() {
            return [
                { tag: "fr then en, English interface", variants: ["french", "english"], code: "en", expected: "en" },
                { tag: "fr then en, Japanese interface", variants: ["french", "english"], code: "ja", expected: "fr" },
                { tag: "de then fr, Japanese interface", variants: ["german", "french"], code: "ja", expected: "ja" },
                { tag: "three with a match", variants: ["german", "italian", "japanese"], code: "ja", expected: "ja" },
                { tag: "three, first has a code", variants: ["spanish", "german", "italian"], code: "ja", expected: "es" },
                { tag: "no variants", variants: [], code: "fr", expected: "fr" },
            ]
        }

        function test_effectivePreviewLanguage(data) {
            stub.previewLanguageCode = data.code
            const card = createTemporaryObject(cardComponent, testRoot,
                                               { voice: voice({ languageVariants: data.variants.map(l => variant(l)) }) })
            compare(card.effectivePreviewLanguageCode, data.expected)
        }

        function test_pills_data() {
            return [
                { tag: "fr then en", variants: [variant("french"), variant("english")], code: "ja",
                  pills: [[true, true], [true, false]] },
                { tag: "de then fr", variants: [variant("german"), variant("french")], code: "ja",
                  pills: [[false, false], [true, false]] },
                { tag: "single interface language", variants: [variant("english")], code: "en",
                  pills: [[false, false]] },
            ]
        }

        // Each pill as [is a button, drawn selected].
        function test_pills(data) {
            stub.previewLanguageCode = data.code
            const card = createTemporaryObject(cardComponent, testRoot,
                                               { voice: voice({ languageVariants: data.variants }) })
            const found = pills(card)
            compare(found.length, data.pills.length)
            for (let i = 0; i < found.length; ++i) {
                compare(found[i].isButton, data.pills[i][0], "button " + i)
                compare(found[i].isSelected, data.pills[i][1], "selected " + i)
            }
        }

        function test_threeVariantsShowTheirNumber() {
            const card = createTemporaryObject(cardComponent, testRoot, {
                voice: voice({ languageVariants: [variant("english"), variant("french"), variant("german")] })
            })
            compare(pills(card).length, 0)
            const count = findChild(card, "languageCount")
            verify(count.visible)
            compare(count.text, "3 languages")
        }

        function test_labels_data() {
            return [
                { tag: "native", variant: variant("spanish", { isNative: true }), expected: "Spanish · native" },
                { tag: "accent", variant: variant("english", { accentLanguage: "french" }), expected: "English · French accent" },
                { tag: "unknown accent", variant: variant("english", { accentLanguage: "elvish" }), expected: "English" },
                { tag: "unknown language", variant: variant("klingon"), expected: "klingon" },
            ]
        }

        function test_labels(data) {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            compare(card.languageVariantLabel(data.variant), data.expected)
        }

        function test_nativeLanguageStandsInForMissingVariants() {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({ nativeLanguage: "spanish" }) })
            const found = pills(card)
            compare(found.length, 1)
            compare(found[0].text, "Spanish · native")
        }

        function test_formatTime_data() {
            return [
                { seconds: 0, expected: "0:00" }, { seconds: 0.9, expected: "0:00" },
                { seconds: 75.9, expected: "1:15" }, { seconds: -3, expected: "0:00" },
                { seconds: 600, expected: "10:00" },
            ]
        }

        function test_formatTime(data) {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            compare(card.formatTime(data.seconds), data.expected)
        }

        function test_choosingAnotherPillStopsPlaybackAndTheSameOneDoesNothing() {
            stub.previews = { "V1/en": fixture.audioFile("en", 2.5), "V1/fr": fixture.audioFile("fr", 0.5) }
            stub.playingVoiceID = "V1"
            stub.isPlaying = true
            const card = createTemporaryObject(cardComponent, testRoot, {
                voice: voice({ languageVariants: [variant("english"), variant("french")] })
            })
            tryCompare(card, "duration", 2.5)
            const found = pills(card)
            mouseClick(found[0])
            compare(stub.callsNamed("stopAudioPlayback").length, 0)
            mouseClick(found[1])
            compare(stub.callsNamed("stopAudioPlayback").length, 1)
            compare(card.effectivePreviewLanguageCode, "fr")
            compare(card.audioURL, stub.previews["V1/fr"])
            // A preview shorter than a second shows a total of 0:00.
            tryCompare(card, "duration", 0.5)
            compare(findChild(card, "time").text, "0:00 / 0:00")

            mouseClick(findChild(card, "playButton"))
            compare(stub.callsNamed("playVoice")[0].args, ["V1", "fr"])
        }

        function test_playbackFollowsTheModel() {
            stub.previews = { "V1/*": fixture.audioFile("any", 1) }
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            const symbol = findChild(card, "playSymbol")
            compare(symbol.name, "play.fill")
            stub.playingVoiceID = "V1"
            stub.isPlaying = true
            stub.playbackCurrentTime = 61
            stub.playbackDuration = 122
            compare(symbol.name, "pause.fill")
            compare(card.progress, 0.5)
            compare(findChild(card, "time").text, "1:01 / 2:02")
            stub.isPlaying = false
            compare(symbol.name, "play.fill")
            stub.playingVoiceID = "V2"
            compare(card.progress, 0)
        }

        function test_aVoiceWithoutAudioHasNoPlaybackRowAndItsPlayButtonDoesNothing() {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            verify(!findChild(card, "playbackRow").visible)
            mouseClick(findChild(card, "playButton"))
            compare(stub.callsNamed("playVoice").length, 0)
        }

        function test_builtInVoiceHasNoMenuAndItsOwnDescription() {
            const card = createTemporaryObject(cardComponent, testRoot, {
                voice: voice({ isBuiltIn: true, builtInResource: "lenoria", cardDescription: "Natural French voice" })
            })
            verify(!findChild(card, "menuButton").visible)
            compare(findChild(card, "description").text, "Natural French voice")
            const own = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            compare(findChild(own, "description").text, "Personal voice")
        }

        // The menu's three dots are drawn at the size of a symbol, not squeezed into a strip.
        function test_theMenuSymbolIsPlainlyVisible() {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            waitForRendering(card)
            const image = grabImage(findChild(card, "menuButton"))
            let inked = 0
            for (let y = 0; y < image.height; ++y) {
                for (let x = 0; x < image.width; ++x) {
                    if (image.alpha(x, y) > 200 && image.red(x, y) < 128)
                        ++inked
                }
            }
            verify(inked >= 12, "inked pixels: " + inked)
        }

        function test_aRunningGenerationDisablesTheMenuAndSelectionButNotPlayback() {
            stub.isGenerationLocked = true
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}) })
            verify(!findChild(card, "menuButton").enabled)
            verify(!findChild(card, "selectionButton").enabled)
            verify(findChild(card, "playButton").enabled)
        }

        function test_deletionAsksFirst() {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({ name: "Mara" }) })
            const removed = createTemporaryObject(signalSpyComponent, testRoot, { target: card, signalName: "remove" })
            card.confirmsDeletion = true
            const dialog = findChild(card, "deleteConfirmation")
            tryCompare(dialog, "opened", true)
            compare(findChild(card, "deleteMessage").text,
                    "The original recording and previews for Mara will be permanently deleted.")
            dialog.reject()
            compare(removed.count, 0)
            card.confirmsDeletion = true
            tryCompare(dialog, "opened", true)
            findChild(dialog.footer, "confirmDelete").clicked()
            compare(removed.count, 1)
        }

        function test_selectionButtonReadsItsState() {
            const card = createTemporaryObject(cardComponent, testRoot, { voice: voice({}), isSelected: true })
            const button = findChild(card, "selectionButton")
            compare(button.text, "Selected")
            card.isSelected = false
            compare(button.text, "Use this voice")
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}
