import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "StudioView"
    width: 1000
    height: 700
    visible: true
    when: windowShown

    Component { id: stubModel; StubModel {} }
    Component { id: fakeTranslator; FakeTranslator {} }
    Component {
        id: page
        StudioView {
            width: 1000
            height: 700
            requestVoiceCreator: () => {}
            requestVoiceSelection: voiceID => {}
        }
    }

    function makePage(properties, translator) {
        const model = stubModel.createObject(null, properties || {})
        const view = createTemporaryObject(page, testCase, { model: model, translator: translator || null })
        verify(view)
        return view
    }

    function child(view, name) {
        const found = findChild(view, name)
        verify(found, name)
        return found
    }

    function test_statusAreaFollowsThePhase_data() {
        return [
            { tag: "idle", phase: "idle", form: "empty" },
            { tag: "preparing", phase: "preparing", form: "text" },
            { tag: "transcribing", phase: "transcribing", form: "text" },
            { tag: "ready", phase: "ready", form: "empty" },
            { tag: "generating", phase: "generating", form: "progress" },
            { tag: "complete", phase: "complete", form: "text" },
            { tag: "failed", phase: "failed", form: "failure" }
        ]
    }

    function test_statusAreaFollowsThePhase(data) {
        const view = makePage({ phaseKind: data.phase, statusLabel: "Status of " + data.phase })
        compare(child(view, "progressStatus").visible, data.form === "progress")
        compare(child(view, "statusText").visible, data.form === "text")
        compare(child(view, "failureText").visible, data.form === "failure")
        if (data.form === "text")
            compare(child(view, "statusText").text, "Status of " + data.phase)
        if (data.form === "progress")
            compare(child(view, "progressLabel").text, "Status of " + data.phase)
    }

    // A failure was one grey line cut at the page's edge.
    function test_aFailureIsShownInFullAsAnError() {
        const message = "The model could not be loaded because the folder is incomplete. ".repeat(6)
        const view = makePage({ phaseKind: "failed", statusLabel: message })
        const failure = child(view, "failureText")
        waitForRendering(view)
        compare([failure.text, failure.truncated, failure.lineCount > 1, String(failure.color)],
                [message, false, true, "#ff0000"])
    }

    function test_percentageRoundsHalvesAway_data() {
        return [
            { tag: "0", progress: 0, text: "0%" },
            { tag: "0.004", progress: 0.004, text: "0%" },
            { tag: "0.005", progress: 0.005, text: "1%" },
            { tag: "0.335", progress: 0.335, text: "34%" },
            { tag: "1", progress: 1, text: "100%" }
        ]
    }

    function test_percentageRoundsHalvesAway(data) {
        const view = makePage({ phaseKind: "generating", generationProgress: data.progress })
        compare(child(view, "percentage").text, data.text)
        compare(child(view, "progressBar").value, data.progress)
    }

    function test_createSpeechFollowsTheModel() {
        const view = makePage({ phaseKind: "ready", canPrepareGeneration: true })
        const button = child(view, "createSpeechButton")
        verify(button.enabled)
        compare(button.opacity, 1)
        compare(child(view, "createText").text, "Create speech")
        verify(child(view, "createSymbol").visible)
        mouseClick(button)
        compare(view.model.callsNamed("generate").length, 1)

        view.model.phaseKind = "generating"
        view.model.canPrepareGeneration = false
        compare(child(view, "createText").text, "Creating…")
        verify(child(view, "createSpinner").visible)
        verify(!child(view, "createSymbol").visible)
        verify(!button.enabled)
        compare(button.opacity, 0.3)
        mouseClick(button)
        compare(view.model.callsNamed("generate").length, 1)

        view.model.phaseKind = "complete"
        view.model.canPrepareGeneration = true
        compare(child(view, "createText").text, "Create speech")
    }

    function test_theTakeListShowsOnlyWithTakes() {
        const view = makePage({})
        const takes = child(view, "takes")
        verify(!takes.active)
        view.model.outputURLs = [fixture.takeFile("first", 0.5)]
        verify(takes.active)
        verify(takes.item)
        view.model.outputURLs = []
        verify(!takes.active)
    }

    function test_aControlReachedByTabScrollsIntoView() {
        const view = makePage({})
        view.height = 420
        view.model.outputURLs = [fixture.takeFile("first", 0.5), fixture.takeFile("second", 0.5),
                                 fixture.takeFile("third", 0.5)]
        const buttons = []
        const collect = item => {
            if (item.objectName === "playButton")
                buttons.push(item)
            for (let i = 0; i < item.children.length; ++i)
                collect(item.children[i])
        }
        tryVerify(() => {
            buttons.length = 0
            collect(child(view, "takes"))
            return buttons.length === 3
        })
        const flickable = child(view, "scroll").contentItem
        const button = buttons.sort((a, b) => a.mapToItem(null, 0, 0).y - b.mapToItem(null, 0, 0).y)[2]
        button.forceActiveFocus(Qt.TabFocusReason)
        const top = button.mapToItem(flickable, 0, 0).y
        verify(top >= 0 && top + button.height <= flickable.height, "shown at " + top)
    }

    function test_deliveryButtonShowsTheLabelsAndOpensThePopover() {
        const view = makePage({ detectedLanguageLabel: "Auto · French", deliveryStyleLabel: "Stable" })
        compare(child(view, "languageLabel").text, "Auto · French")
        compare(child(view, "styleLabel").text, "Stable")
        const button = child(view, "deliveryButton")
        mouseClick(button)
        verify(view.showsDeliverySettings)
        tryVerify(() => child(view, "deliveryPopover").opened)
        mouseClick(button)
        verify(!view.showsDeliverySettings)
        view.model.isGenerationLocked = true
        verify(!button.enabled)
    }

    // By keys alone: Space on the button opens the popover with the keyboard in it, Escape
    // closes it and gives the keyboard back to the button, its ring showing.
    function test_thePopoverIsOpenedAndLeftByKeys() {
        const view = makePage({})
        const button = child(view, "deliveryButton")
        const popover = child(view, "deliveryPopover")
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        tryVerify(() => popover.opened)
        verify(popover.activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !popover.visible)
        verify(!view.showsDeliverySettings)
        verify(button.visualFocus)
    }

    function test_thePopoverStoresChangesOnlyWhileOpen() {
        const view = makePage({})
        view.model.takeCount = 2
        compare(view.model.callsNamed("persistSettings").length, 0)
        view.showsDeliverySettings = true
        tryVerify(() => child(view, "deliveryPopover").opened)
        compare(view.model.callsNamed("persistSettings").length, 0)
        view.model.takeCount = 3
        compare(view.model.callsNamed("persistSettings").length, 1)
    }

    function test_startingAGenerationClosesThePopoverAndTheListAndTakesTheFocus() {
        const view = makePage({})
        view.showsDeliverySettings = true
        view.showsVoicePicker = true
        const editor = child(view, "scriptEditor")
        editor.forceActiveFocus()
        verify(view.editorIsFocused)

        view.model.isGenerationLocked = true
        verify(!view.showsDeliverySettings)
        verify(!view.showsVoicePicker)
        verify(!view.editorIsFocused)
        verify(!editor.enabled)

        view.model.isGenerationLocked = false
        verify(!view.showsDeliverySettings)
        verify(!view.showsVoicePicker)
    }

    // Translation: the suggestion row shows once its check answers, and a press replaces the
    // script with the translation of the text as it was when pressed.
    function test_theSuggestionShowsOnceThePairIsAvailable() {
        const translator = createTemporaryObject(fakeTranslator, testCase)
        const view = makePage({ targetText: "Bonjour à tous, ceci est un essai.", language: "english",
                                translationSuggestion: { source: "french", target: "english" } },
                              translator)
        const row = child(view, "suggestionRow")
        compare(translator.checks.length, 1)
        compare(translator.checks[0].source, "fr")
        compare(translator.checks[0].target, "en")
        verify(!row.visible)
        translator.checks[0].answer("supported")
        verify(row.visible)
        compare(child(view, "suggestionText").text, "Translate French to English?")

        view.model.translationSuggestion = { source: "spanish", target: "english" }
        verify(!row.visible)
        compare(translator.checks.length, 2)
        translator.checks[0].answer("installed") // a superseded check changes nothing
        verify(!row.visible)
        translator.checks[1].answer("unsupported")
        verify(!row.visible)

        view.model.translationSuggestion = ({})
        compare(translator.checks.length, 2)
        verify(!row.visible)
    }

    function test_translatingReplacesTheScriptOrReportsTheFailure() {
        const translator = createTemporaryObject(fakeTranslator, testCase)
        const view = makePage({ targetText: "Bonjour à tous, ceci est un essai.", language: "english",
                                translationSuggestion: { source: "french", target: "english" } },
                              translator)
        translator.checks[0].answer("installed")
        const button = child(view, "translateButton")
        mouseClick(button)
        verify(view.isTranslating)
        verify(!button.enabled)
        verify(child(view, "translateSpinner").visible)
        compare(translator.translations.length, 1)
        compare(translator.translations[0].text, "Bonjour à tous, ceci est un essai.")
        view.model.targetText = "typed during the translation"
        translator.translations[0].done(true, "Hello everyone, this is a test.")
        compare(view.model.targetText, "Hello everyone, this is a test.")
        verify(!view.isTranslating)
        compare(view.translationError, "")

        view.model.targetText = "Bonjour à tous, ceci est un essai."
        mouseClick(button)
        compare(translator.translations.length, 2)
        translator.translations[1].done(false, "")
        compare(view.model.targetText, "Bonjour à tous, ceci est un essai.")
        compare(child(view, "errorText").text, "This text could not be translated.")
        verify(child(view, "translationError").visible)

        // The next change of the suggestion clears the failure.
        view.model.translationSuggestion = { source: "spanish", target: "english" }
        verify(!child(view, "translationError").visible)
    }

    // The program's own facility, Apertium, for a pair that Debian's language data has.
    function test_apertiumTranslatesTheScriptOfAnInstalledPair() {
        const translator = fixture.apertiumTranslator()
        const view = makePage({ targetText: "Buenos días. Esto es una prueba de traducción.",
                                language: "english",
                                translationSuggestion: { source: "spanish", target: "english" } },
                              translator)
        tryVerify(() => child(view, "suggestionRow").visible, 10000)
        compare(child(view, "suggestionText").text, "Translate Spanish to English?")
        mouseClick(child(view, "translateButton"))
        verify(view.isTranslating)
        tryVerify(() => !view.isTranslating, 30000)
        compare(view.model.targetText, "Good morning. This is a test of translation.")
        verify(!child(view, "translationError").visible)
    }

    function test_apertiumOffersNoSuggestionForAPairItLacks() {
        const translator = fixture.apertiumTranslator()
        const view = makePage({ targetText: "こんにちは。これは翻訳のテストです。よろしくお願いします。",
                                language: "english",
                                translationSuggestion: { source: "japanese", target: "english" } },
                              translator)
        // Requests are answered in order: once this one is, the page's check has been too.
        let later = ""
        translator.status("es", "en", status => later = status)
        tryVerify(() => later === "installed", 10000)
        verify(!child(view, "suggestionRow").visible)
    }

    function takeRows(view) {
        const found = []
        const visit = item => {
            if (item.objectName === "takeRow")
                found.push(item)
            for (let i = 0; i < item.children.length; ++i)
                visit(item.children[i])
        }
        visit(child(view, "takes"))
        return found
    }

    // Run after run at the window's smallest size (the page beside the sidebar of an 860 × 620
    // window), the takes replace the last run's as the model publishes them: the list goes, then
    // comes back with one, two and three rows, and the page is laid out between each.
    function test_theTakesOfRunAfterRunReplaceEachOther() {
        const view = makePage({ phaseKind: "complete", statusLabel: "Audio ready" })
        view.width = 670
        view.height = 620
        const files = [fixture.takeFile("run-1", 1), fixture.takeFile("run-2", 1.5),
                       fixture.takeFile("run-3", 2)]
        for (let run = 0; run < 30; ++run) {
            view.model.outputURLs = []
            view.model.phaseKind = "generating"
            view.model.statusLabel = "Creating take 1 of 3…"
            wait(10)
            for (let take = 1; take <= 3; ++take) {
                view.model.outputURLs = files.slice(0, take)
                wait(10)
            }
            view.model.phaseKind = "complete"
            view.model.statusLabel = "Audio ready"
        }
        compare(takeRows(view).map(row => row.url), files)
    }

    // A take appended during a run adds its row: the rows already shown stay, with what they hold.
    function test_aNewTakeKeepsTheRowsBeforeIt() {
        const files = [fixture.takeFile("kept-1", 1), fixture.takeFile("kept-2", 1)]
        const view = makePage({ outputURLs: [files[0]] })
        const first = takeRows(view)[0]
        first.startRenaming()
        view.model.outputURLs = files
        const rows = takeRows(view)
        compare(rows.length, 2)
        verify(rows[0] === first)
        verify(first.isRenaming)
    }

    // While a run goes, the generation bar stays within the page at its smallest width.
    function test_theGenerationBarFitsTheSmallestPage() {
        fixture.useLanguage("ja")
        const view = makePage({ phaseKind: "generating", statusLabel: "テイク 1/3 を作成中…",
                                generationProgress: 0.4,
                                detectedLanguageLabel: "自動 · 日本語", deliveryStyleLabel: "自然" })
        view.width = 670
        view.height = 620
        wait(20)
        const bar = child(view, "generationBar")
        const right = bar.mapToItem(view, bar.width, 0).x
        verify(right <= view.width - 30, "the bar ends at " + right)
        const create = child(view, "createSpeechButton")
        verify(create.mapToItem(view, create.width, 0).x <= view.width - 30)
        fixture.useLanguage("en")
    }

    function test_withoutATranslatorNoSuggestionShows() {
        const view = makePage({ translationSuggestion: { source: "french", target: "english" } })
        verify(!child(view, "suggestionRow").visible)
    }
}
