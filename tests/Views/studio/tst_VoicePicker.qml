import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "VoicePicker"
    width: 1000
    height: 800
    visible: true
    when: windowShown

    property var requests: []

    readonly property var lenoria: ({ id: "A1", name: "Lenoria", builtInResource: "lenoria" })
    readonly property var customVoices: [
        { id: "B1", name: "Anna", builtInResource: "" },
        { id: "B2", name: "Bruno", builtInResource: "" },
        { id: "B3", name: "Chloé", builtInResource: "" }
    ]

    Component { id: stubModel; StubModel {} }
    Component {
        id: page
        StudioView {
            width: 1000
            height: 800
            requestVoiceCreator: () => testCase.requests = testCase.requests.concat([["create"]])
            requestVoiceSelection: voiceID => testCase.requests = testCase.requests.concat([["select", voiceID]])
        }
    }

    function init() {
        requests = []
    }

    function makePage(properties, launchArguments) {
        const model = stubModel.createObject(null, properties || {})
        const view = createTemporaryObject(page, testCase, { model: model,
                                                              launchArguments: launchArguments || [] })
        verify(view)
        return view
    }

    function withVoices(selected) {
        return { voiceList: [lenoria].concat(customVoices), builtInVoiceList: [lenoria],
                 customVoiceList: customVoices, selectedVoiceID: selected }
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found, name)
        return found
    }

    function rows(view) {
        const found = []
        const visit = item => {
            if (item.objectName === "voiceRow")
                found.push(item)
            for (let i = 0; i < item.children.length; ++i)
                visit(item.children[i])
        }
        visit(child(view, "panel"))
        return found
    }

    function test_withoutAnActiveVoiceThePillAsksForOne() {
        const view = makePage({})
        compare(child(view, "pillTitle").text, "Choose a voice")
        compare(child(view, "pillCharacter").resource, "")
        verify(!child(view, "pillDivider").visible)
        verify(!child(view, "pillPreview").visible)
    }

    // The Studio's own buttons show the ring when the keyboard reaches them, and only then.
    function test_theStudiosButtonsShowWhereTheKeyboardIs() {
        const properties = withVoices("A1")
        properties.canPrepareGeneration = true
        const view = makePage(properties)
        for (const name of ["pickerButton", "pillPreview", "deliveryButton", "createSpeechButton"]) {
            const button = child(view, name)
            const ring = findChild(button, "focusRing")
            verify(ring, name)
            verify(!ring.visible, name)
            button.forceActiveFocus(Qt.TabFocusReason)
            verify(ring.visible, name)
            button.focus = false
            verify(!ring.visible, name)
        }
    }

    function test_thePillShowsTheActiveVoiceAndItsPreview() {
        const view = makePage(withVoices("A1"))
        compare(child(view, "pillTitle").text, "Lenoria")
        compare(child(view, "pillCharacter").resource, "lenoria")
        const preview = child(view, "pillPreview")
        verify(preview.visible)
        compare(findChild(preview, "symbol").name, "play.fill")
        compare(preview.toolTip, "Play")
        mouseClick(preview)
        compare(view.model.callsNamed("playVoice")[0][1], "A1")

        view.model.playingVoiceID = "A1"
        view.model.isPlaying = true
        compare(findChild(preview, "symbol").name, "pause.fill")
        compare(preview.toolTip, "Pause")
    }

    function test_thePillOpensAndClosesTheList() {
        const view = makePage(withVoices("A1"))
        const button = child(view, "pickerButton")
        const pill = child(view, "pill")
        fuzzyCompare(pill.border.color.a, 0.1, 0.01)
        mouseClick(button)
        verify(view.showsVoicePicker)
        compare(child(view, "chevron").rotation, 180)
        fuzzyCompare(pill.border.color.a, 0.42, 0.01)
        tryVerify(() => child(view, "panel").visible)
        mouseClick(button)
        verify(!view.showsVoicePicker)
        compare(child(view, "chevron").rotation, 0)
    }

    function openList(view) {
        view.showsVoicePicker = true
        tryVerify(() => child(view, "panel").opacity === 1)
    }

    function test_theListHoldsTheBuiltInVoicesThenTheUsersOwn() {
        const view = makePage(withVoices("B2"))
        openList(view)
        compare(child(view, "countLine").text, "1 voice")
        verify(child(view, "customTitle").visible)
        const shown = rows(view)
        compare(shown.length, 4)
        compare(shown.map(row => findChild(row, "voiceName").text), ["Lenoria", "Anna", "Bruno", "Chloé"])
        compare(shown.map(row => row.isSelected), [false, false, true, false])
        compare(shown.map(row => findChild(row, "checkmark").visible), [false, false, true, false])
        tryVerify(() => shown[0].y < child(view, "customTitle").y && shown[1].y > child(view, "customTitle").y)
    }

    function test_withoutVoicesOfTheirOwnTheSectionTitleIsAbsent() {
        const view = makePage({ voiceList: [lenoria], builtInVoiceList: [lenoria], customVoiceList: [] })
        openList(view)
        verify(!child(view, "customTitle").visible)
        compare(rows(view).length, 1)
    }

    function test_choosingAVoiceClosesTheListEvenWhenRefused() {
        const view = makePage(withVoices("A1"))
        openList(view)
        const anna = rows(view)[1]
        mouseClick(findChild(anna, "selectionButton"))
        compare(requests, [["select", "B1"]])
        verify(!view.showsVoicePicker)
        compare(child(view, "pillTitle").text, "Lenoria")
    }

    function test_previewingFromTheListKeepsItOpen() {
        const view = makePage(withVoices("A1"))
        openList(view)
        const bruno = rows(view)[2]
        const preview = findChild(bruno, "rowPreview")
        mouseClick(preview)
        compare(view.model.callsNamed("playVoice")[0][1], "B2")
        verify(view.showsVoicePicker)
        view.model.playingVoiceID = "B2"
        view.model.isPlaying = true
        compare(preview.symbol, "pause.fill")
        compare(preview.fillColor, TalvoroColor.electricBlue)
        compare(preview.toolTip, "Pause")
        view.model.isPlaying = false
        compare(preview.symbol, "play.fill")
        compare(preview.fillColor, TalvoroColor.softBlue)
    }

    function test_thePanelsCreateButtonClosesTheListFirst() {
        const view = makePage(withVoices("A1"))
        openList(view)
        let openWhenCreating = null
        view.requestVoiceCreator = () => { openWhenCreating = view.showsVoicePicker }
        mouseClick(child(view, "panelCreateButton"))
        compare(openWhenCreating, false)
    }

    function test_thePillsCreateButtonLeavesTheListAsItIs() {
        const view = makePage(withVoices("A1"))
        view.showsVoicePicker = true
        mouseClick(findChild(child(view, "voicePicker"), "createButton"))
        compare(requests, [["create"]])
        verify(view.showsVoicePicker)
    }

    function test_theBusyRuleDisablesThePillButNotThePreview() {
        const view = makePage(Object.assign(withVoices("A1"), { isGenerationLocked: true }))
        verify(!child(view, "pickerButton").enabled)
        verify(!findChild(child(view, "voicePicker"), "createButton").enabled)
        verify(child(view, "pillPreview").enabled)
    }

    function test_theLaunchArgumentOpensTheList() {
        const closed = makePage(withVoices("A1"), ["Talvoro"])
        const opened = makePage(withVoices("A1"), ["Talvoro", "--qa-voice-picker"])
        verify(!opened.showsVoicePicker)
        tryVerify(() => opened.showsVoicePicker, 5000)
        verify(!closed.showsVoicePicker)
    }
}
