import QtQuick
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "OutputTracks"
    width: 800
    height: 600
    visible: true
    when: windowShown

    Component { id: stubModel; StubModel {} }
    Component { id: list; OutputTracksView { width: 760 } }
    Component { id: other; TextInput { width: 100; height: 20 } }

    function makeList(properties) {
        const model = stubModel.createObject(null, properties || {})
        const view = createTemporaryObject(list, testCase, { model: model })
        verify(view)
        return view
    }

    function rows(view) {
        const found = []
        const visit = item => {
            if (item.hasOwnProperty("durationLabel") && item.hasOwnProperty("isRenaming"))
                found.push(item)
            for (let i = 0; i < item.children.length; ++i)
                visit(item.children[i])
        }
        visit(view)
        return found
    }

    function threeTakes() {
        return { outputURLs: [fixture.takeFile("one", 1.5), fixture.takeFile("two", 7.9),
                              fixture.takeFile("three", 2)],
                 outputNames: ["Take 1", "Take 2", "Take 3"] }
    }

    function test_theHeaderCountsTheTakes() {
        const one = makeList({ outputURLs: [fixture.takeFile("single", 1)] })
        compare(findChild(one, "header").text, "Result")
        const three = makeList(threeTakes())
        compare(findChild(three, "header").text, "Results")
        compare(rows(three).length, 3)
    }

    function test_formatTime_data() {
        return [
            { tag: "0", seconds: 0, text: "0:00" },
            { tag: "9.99", seconds: 9.99, text: "0:09" },
            { tag: "75.5", seconds: 75.5, text: "1:15" },
            { tag: "3600", seconds: 3600, text: "60:00" },
            { tag: "negative", seconds: -4, text: "0:00" },
            { tag: "not a number", seconds: NaN, text: "0:00" },
            { tag: "infinite", seconds: Infinity, text: "0:00" }
        ]
    }

    function test_formatTime(data) {
        const view = makeList({ outputURLs: [fixture.takeFile("format", 0.1)] })
        compare(rows(view)[0].formatTime(data.seconds), data.text)
    }

    function test_playbackShowsOnTheLoadedTakeOnly() {
        const view = makeList(threeTakes())
        const shown = rows(view)
        tryVerify(() => shown.every(row => row.durationLabel !== ""))
        view.model.playingOutputIndex = 1
        view.model.isPlaying = true
        view.model.playbackDuration = 7.9
        view.model.playbackCurrentTime = 3.4
        compare(shown.map(row => row.durationLabel), ["0:00 / 0:01", "0:03 / 0:07", "0:00 / 0:02"])
        compare(shown.map(row => findChild(row, "playButton").symbol), ["play.fill", "pause.fill", "play.fill"])
        fuzzyCompare(shown[1].progress, 3.4 / 7.9, 1e-9)
        compare(shown[0].progress, 0)
        compare(findChild(shown[1], "playButton").toolTip, "Pause")

        // Paused: the take keeps its place.
        view.model.isPlaying = false
        compare(shown[1].durationLabel, "0:03 / 0:07")
        compare(findChild(shown[1], "playButton").symbol, "play.fill")
        fuzzyCompare(shown[1].progress, 3.4 / 7.9, 1e-9)

        // Ended: the model lets go of the take.
        view.model.playingOutputIndex = -1
        view.model.playbackCurrentTime = 0
        view.model.playbackDuration = 0
        compare(shown[1].durationLabel, "0:00 / 0:07")
        compare(shown[1].progress, 0)
    }

    function test_anUnreadableTakeShowsTheNameAlone() {
        const view = makeList({ outputURLs: [fixture.missingFile()], outputNames: ["Lost"] })
        const row = rows(view)[0]
        compare(row.durationLabel, "")
        verify(!findChild(row, "durationLabel").visible)
        compare(findChild(row, "name").text, "Lost")
    }

    function test_theControlsCallTheModelWithTheirTake() {
        const view = makeList(threeTakes())
        const row = rows(view)[2]
        mouseClick(findChild(row, "playButton"))
        const waveform = findChild(row, "waveform")
        mouseClick(waveform, waveform.width * 0.75, waveform.height / 2)
        findChild(row, "revealItem").triggered()
        compare(view.model.callsNamed("toggleOutput"), [["toggleOutput", 2]])
        const seek = view.model.callsNamed("seekOutput")
        compare(seek.length, 1)
        compare(seek[0][1], 2)
        fuzzyCompare(seek[0][2], 0.75, 0.02)
        compare(view.model.callsNamed("revealOutput"), [["revealOutput", 2]])
    }

    function test_renamingCommitsWithReturnAndTrims() {
        const view = makeList(threeTakes())
        const row = rows(view)[1]
        const name = findChild(row, "name")
        mouseDoubleClickSequence(name)
        verify(row.isRenaming)
        const field = findChild(row, "nameField")
        compare(field.text, "Take 2")
        verify(field.activeFocus)
        field.selectAll()
        keySequence("Ctrl+A")
        field.remove(0, field.length)
        field.insert(0, "  Morning news  ")
        field.textEdited()
        keyClick(Qt.Key_Return)
        verify(!row.isRenaming)
        compare(view.model.callsNamed("renameOutput"), [["renameOutput", 1, "  Morning news  "]])
        compare(name.text, "Morning news")
    }

    function test_aBlankNameOrEscapeKeepsTheOldName() {
        const view = makeList(threeTakes())
        const row = rows(view)[0]
        row.startRenaming()
        const field = findChild(row, "nameField")
        field.remove(0, field.length)
        field.textEdited()
        keyClick(Qt.Key_Return)
        compare(findChild(row, "name").text, "Take 1")

        row.startRenaming()
        field.insert(field.length, " typed")
        field.textEdited()
        keyClick(Qt.Key_Escape)
        verify(!row.isRenaming)
        compare(findChild(row, "name").text, "Take 1")
        compare(view.model.callsNamed("renameOutput").length, 1)
    }

    function test_losingTheFocusCommitsOnce() {
        const view = makeList(threeTakes())
        const elsewhere = createTemporaryObject(other, testCase, { y: 500 })
        const row = rows(view)[0]
        findChild(row, "renameItem").triggered()
        verify(row.isRenaming)
        const field = findChild(row, "nameField")
        verify(field.activeFocus)
        field.insert(field.length, " final")
        field.textEdited()
        elsewhere.forceActiveFocus()
        verify(!row.isRenaming)
        compare(view.model.callsNamed("renameOutput"), [["renameOutput", 0, "Take 1 final"]])
        compare(findChild(row, "name").text, "Take 1 final")
    }

    function test_aChosenDestinationGoesToTheModel() {
        const view = makeList({ outputURLs: [fixture.takeFile("dest", 0.1)], outputNames: ["News"] })
        const row = rows(view)[0]
        const dialog = findChild(row, "saveDialog")
        compare(dialog.title, "Save audio")
        verify(String(row.saveProposal()).endsWith("/News proposed.wav"))
        dialog.selectedFile = "file:///tmp/chosen.WAV"
        dialog.accepted()
        compare(view.model.callsNamed("saveOutput"), [["saveOutput", 0, "file:///tmp/chosen.WAV"]])
    }

    // A name typed in the chooser comes as a path, here without its extension, and is saved with
    // ".wav": the file there is asked about too.
    function test_aTypedNameOfAnExistingFileAsksBeforeReplacingIt() {
        const existing = String(fixture.takeFile("typed", 0.1))
        const view = makeList({ outputURLs: [fixture.takeFile("take", 0.1)], outputNames: ["News"] })
        const row = rows(view)[0]
        const dialog = findChild(row, "saveDialog")
        const alert = findChild(row, "replaceAlert")
        dialog.selectedFile = existing.replace(/\.wav$/, "")
        dialog.accepted()
        tryVerify(() => alert.opened)
        compare(alert.contentItem.text, "A file named “typed.wav” already exists. Saving replaces it.")
        compare(view.model.callsNamed("saveOutput"), [])
        mouseClick(findChild(alert.footer, "replace"))
        tryVerify(() => !alert.visible)
        compare(view.model.callsNamed("saveOutput"), [["saveOutput", 0, "file://" + existing]])
    }

    // The dialog itself replaces without asking: an existing file is replaced only once the user
    // says so.
    function test_anExistingDestinationIsReplacedOnlyWhenConfirmed() {
        const existing = fixture.takeFile("existing", 0.1)
        const view = makeList({ outputURLs: [fixture.takeFile("take", 0.1)], outputNames: ["News"] })
        const row = rows(view)[0]
        const dialog = findChild(row, "saveDialog")
        const alert = findChild(row, "replaceAlert")
        dialog.selectedFile = "file://" + existing
        dialog.accepted()
        tryVerify(() => alert.opened)
        compare(alert.contentItem.text, "A file named “existing.wav” already exists. Saving replaces it.")
        compare(view.model.callsNamed("saveOutput"), [])
        mouseClick(findChild(alert.footer, "cancel"))
        tryVerify(() => !alert.visible)
        compare(view.model.callsNamed("saveOutput"), [])
        dialog.accepted()
        tryVerify(() => alert.opened)
        mouseClick(findChild(alert.footer, "replace"))
        tryVerify(() => !alert.visible)
        compare(view.model.callsNamed("saveOutput"), [["saveOutput", 0, "file://" + existing]])
    }
}
