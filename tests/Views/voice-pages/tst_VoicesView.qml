import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 1000
    height: 800

    StubModel {
        id: stub
    }

    property var creatorRequests: 0
    property var selections: []

    Component {
        id: pageComponent

        VoicesView {
            width: testRoot.width
            height: testRoot.height
            model: stub
            requestVoiceCreator: function() { testRoot.creatorRequests += 1 }
            requestVoiceSelection: function(id) { testRoot.selections = testRoot.selections.concat([id]) }
        }
    }

    function voice(id, name, builtIn) {
        return { id: id, name: name, transcript: "Words of " + name, isBuiltIn: builtIn,
                 builtInResource: builtIn ? "lenoria" : "", nativeLanguage: "", cardDescription: "",
                 previewText: "", previewLanguage: "", languageVariants: [] }
    }

    function cards(grid) {
        const found = []
        for (let i = 0; i < grid.children.length; ++i) {
            // Each card sits alone in its holder.
            if (grid.children[i].modelData !== undefined)
                found.push(grid.children[i].children[0])
        }
        return found
    }

    TestCase {
        name: "VoicesView"
        when: windowShown

        function init() {
            testRoot.creatorRequests = 0
            testRoot.selections = []
            stub.calls = []
            stub.builtInVoiceList = [voice("B1", "Lenoria", true)]
            stub.customVoiceList = []
            stub.selectedVoiceID = "B1"
        }

        function test_sectionsAndTheEmptyState() {
            const page = createTemporaryObject(pageComponent, testRoot)
            compare(findChild(findChild(page, "builtInTitle"), "sectionSubtitle").text, "1 voice")
            const empty = findChild(page, "emptyState")
            verify(empty.visible)
            verify(!findChild(page, "customGrid").visible)
            mouseClick(empty)
            compare(testRoot.creatorRequests, 1)
            mouseClick(findChild(page, "cloneButton"))
            compare(testRoot.creatorRequests, 2)

            stub.customVoiceList = [voice("C1", "Mara", false), voice("C2", "Theo", false)]
            verify(!empty.visible)
            const custom = findChild(page, "customGrid")
            tryCompare(custom, "visible", true)
            compare(cards(custom).map(card => card.voice.name), ["Mara", "Theo"])
            // Deleting the last own voice brings the empty state back.
            stub.customVoiceList = []
            verify(empty.visible)
        }

        function test_cardsSelectEditAndDeleteThroughThePage() {
            stub.customVoiceList = [voice("C1", "Mara", false)]
            const page = createTemporaryObject(pageComponent, testRoot)
            const builtIn = cards(findChild(page, "builtInGrid"))[0]
            const own = cards(findChild(page, "customGrid"))[0]
            verify(builtIn.isSelected)
            verify(!own.isSelected)
            stub.selectedVoiceID = "C1"
            verify(own.isSelected)

            own.select()
            compare(testRoot.selections, ["C1"])
            own.remove()
            compare(stub.callsNamed("deleteVoice")[0].args, ["C1"])
            own.edit()
            compare(page.editingVoice.id, "C1")
            const sheet = findChild(page, "editSheet")
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryCompare(page, "editingVoice", null)
        }

        function focused() { return testRoot.Window.activeFocusItem }

        // Tab walks the edit sheet's fields without writing into them, then comes round again;
        // Escape leaves the sheet unsaved.
        function test_theEditSheetIsWalkedByKeysAndLeftByEscape() {
            stub.customVoiceList = [voice("C1", "Mara", false)]
            const page = createTemporaryObject(pageComponent, testRoot)
            cards(findChild(page, "customGrid"))[0].edit()
            const sheet = findChild(page, "editSheet")
            tryCompare(sheet, "opened", true)
            const walked = []
            for (let i = 0; i < 5; ++i) {
                keyClick(Qt.Key_Tab)
                walked.push(focused().objectName)
            }
            compare(walked, ["nameField", "transcriptEditor", "previewEditor", "saveButton",
                             "nameField"])
            compare(findChild(sheet.contentItem, "transcriptEditor").text, "Words of Mara")
            keyClick(Qt.Key_Escape)
            tryCompare(page, "editingVoice", null)
            compare(stub.callsNamed("updateVoice"), [])
        }

        // The deletion alert keeps the keyboard; Escape cancels it and deletes nothing.
        function test_escapeCancelsADeletion() {
            stub.customVoiceList = [voice("C1", "Mara", false)]
            const page = createTemporaryObject(pageComponent, testRoot)
            const own = cards(findChild(page, "customGrid"))[0]
            own.confirmsDeletion = true
            const alert = findChild(own, "deleteConfirmation")
            tryCompare(alert, "opened", true)
            const names = []
            for (let i = 0; i < 3; ++i) {
                keyClick(Qt.Key_Tab)
                names.push(focused().objectName)
            }
            // Round the two buttons, in the order the button box lays them out.
            compare(names, ["confirmDelete", "cancelDelete", "confirmDelete"])
            keyClick(Qt.Key_Escape)
            tryCompare(alert, "visible", false)
            verify(!own.confirmsDeletion)
            compare(stub.callsNamed("deleteVoice"), [])
        }

        function test_columnsFollowTheWidth() {
            stub.builtInVoiceList = [voice("B1", "A", true), voice("B2", "B", true), voice("B3", "C", true)]
            const page = createTemporaryObject(pageComponent, testRoot)
            const grid = findChild(page, "builtInGrid")
            compare(grid.columns, Math.floor((grid.width + 14) / 234))
            page.width = 300
            tryCompare(grid, "columns", 1)
        }

        function test_theDesignerReplacesThePageUntilItIsDone() {
            const page = createTemporaryObject(pageComponent, testRoot)
            mouseClick(findChild(page, "designButton"))
            verify(!findChild(page, "gallery").visible)
            const loader = findChild(page, "designer")
            verify(loader.item !== null)
            loader.item.dismissDesigner()
            verify(findChild(page, "gallery").visible)
            compare(loader.item, null)

            page.showsDesigner = true
            loader.item.didCreateVoice()
            verify(!page.showsDesigner)
        }

        // A voice listed and taken back out in one turn, as a clone whose index could not be
        // written once was: its card is made, its file moves, and the card is taken down before
        // it has read the file's length. Nothing of the card may run after that.
        function test_aCardTakenDownInTheTurnItWasMadeLeavesNothingBehind() {
            const page = createTemporaryObject(pageComponent, testRoot)
            const file = fixture.audioFile("rolled-back", 1)
            for (let attempt = 0; attempt < 5; ++attempt) {
                const id = "U" + attempt
                stub.customVoiceList = [voice(id, "Clone " + attempt, false)]
                stub.previews = { [id + "/*"]: file }
                stub.customVoiceList = []
                wait(20)
            }
            compare(cards(findChild(page, "customGrid")).length, 0)
            verify(findChild(page, "emptyState").visible)
        }
    }
}
