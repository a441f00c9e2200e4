import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "ProjectsView"
    width: 1000
    height: 700
    visible: true
    when: windowShown

    property var events: []

    Component { id: stubModel; StubModel {} }
    Component {
        id: page
        ProjectsView {
            width: 1000
            height: 700
            openInStudio: () => testCase.events = testCase.events.concat(["openInStudio"])
        }
    }

    readonly property real createdAt: new Date(2026, 11, 16, 9, 41).getTime()

    function init() {
        events = []
    }

    function makePage(projects) {
        const model = stubModel.createObject(null, { projectList: projects })
        const view = createTemporaryObject(page, testCase, { model: model })
        verify(view)
        return view
    }

    function project(id, title) {
        return { id: id, title: title, voiceName: "Lenoria", createdAt: createdAt, takes: [] }
    }

    function shownRows(view) {
        const list = findChild(view, "projectList")
        const found = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const item = list.contentItem.children[i]
            if (item.objectName === "projectRow")
                found.push(item)
        }
        return found.sort((a, b) => a.y - b.y)
    }

    function test_withoutProjectsThePlaceholderShows() {
        const view = makePage([])
        verify(findChild(view, "placeholder").visible)
        verify(!findChild(view, "projectList").visible)

        view.model.projectList = [project("P1", "First")]
        verify(!findChild(view, "placeholder").visible)
        tryVerify(() => shownRows(view).length === 1)
    }

    function test_aRowShowsTheTitleTheVoiceAndTheDate() {
        const title = "A very long project title that goes on and on about the morning news ".repeat(4)
        const view = makePage([project("P1", title), project("P2", "Second")])
        tryVerify(() => shownRows(view).length === 2)
        const row = shownRows(view)[0]
        const titleText = findChild(row, "title")
        compare(titleText.text, title)
        compare(titleText.maximumLineCount, 1)
        compare(titleText.lineCount, 1)
        verify(titleText.truncated)
        compare(findChild(row, "details").text, "Lenoria · Dec 16, 2026 9:41 AM")
    }

    function test_theDetailsFollowTheInterfaceLanguage_data() {
        return [
            { tag: "fr", code: "fr", text: "Lenoria · 16 déc. 2026 09:41" },
            { tag: "ja", code: "ja", text: "Lenoria · 2026/12/16 9:41" }
        ]
    }

    function test_theDetailsFollowTheInterfaceLanguage(data) {
        const view = makePage([])
        compare(view.detailsLine("Lenoria", createdAt, data.code), data.text)
    }

    function test_theButtonsCallTheModelWithTheProject() {
        const view = makePage([project("P1", "First"), project("P2", "Second")])
        tryVerify(() => shownRows(view).length === 2)
        const second = shownRows(view)[1]
        mouseClick(findChild(second, "playButton"))
        compare(view.model.callsNamed("playProject"), [["playProject", "P2"]])
        mouseClick(findChild(second, "openButton"))
        compare(view.model.callsNamed("useProject"), [["useProject", "P2"]])
        compare(events, ["openInStudio"])
    }

    function test_thePlayingProjectsButtonShowsStopAndStops() {
        const view = makePage([project("P1", "First"), project("P2", "Second")])
        tryVerify(() => shownRows(view).length === 2)
        const first = findChild(shownRows(view)[0], "playButton")
        const second = findChild(shownRows(view)[1], "playButton")
        mouseClick(second)
        view.model.isPlaying = true
        compare([first.symbol, second.symbol], ["play.fill", "stop.fill"])

        mouseClick(second)
        compare(view.model.callsNamed("playProject"), [["playProject", "P2"]])
        compare(view.model.callsNamed("stopAudioPlayback"), [["stopAudioPlayback"]])
        view.model.isPlaying = false
        compare(second.symbol, "play.fill")
    }

    function test_aTakeOrVoicePlayingIsNoProjectPlaying_data() {
        return [
            { tag: "take", outputIndex: 0, voiceID: "" },
            { tag: "voice", outputIndex: -1, voiceID: "V1" },
        ]
    }

    function test_aTakeOrVoicePlayingIsNoProjectPlaying(data) {
        const view = makePage([project("P1", "First")])
        tryVerify(() => shownRows(view).length === 1)
        const button = findChild(shownRows(view)[0], "playButton")
        mouseClick(button)
        view.model.isPlaying = true
        view.model.playingOutputIndex = data.outputIndex
        view.model.playingVoiceID = data.voiceID
        compare(button.symbol, "play.fill")
    }

    function test_openInStudioSwitchesPageEvenWhileBusy() {
        const view = makePage([project("P1", "First")])
        view.model.isGenerationLocked = true
        tryVerify(() => shownRows(view).length === 1)
        mouseClick(findChild(shownRows(view)[0], "openButton"))
        compare(events, ["openInStudio"])
    }

    function test_deletingTheOnlyProjectBringsThePlaceholderBack() {
        const view = makePage([project("P1", "First")])
        tryVerify(() => shownRows(view).length === 1)
        mouseClick(findChild(shownRows(view)[0], "deleteButton"))
        compare(view.model.callsNamed("deleteProject"), [["deleteProject", "P1"]])
        verify(findChild(view, "placeholder").visible)
    }
}
