import QtQuick
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 800
    height: 600

    StubModel {
        id: stub
    }

    Component {
        id: sheetComponent

        PronunciationDictionarySheet {
            model: stub
        }
    }

    TestCase {
        name: "PronunciationDictionarySheet"
        when: windowShown

        function init() {
            stub.calls = []
            stub.pronunciationRuleList = []
        }

        function test_addNeedsBothFormsAndEmptiesThemButKeepsTheLanguage() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const add = findChild(sheet, "addButton")
            verify(!add.enabled)
            sheet.source = "  NASA "
            verify(!add.enabled)
            sheet.replacement = " \n"
            verify(!add.enabled)
            sheet.replacement = "nasa"
            verify(add.enabled)
            sheet.language = "german"
            mouseClick(add)
            compare(stub.callsNamed("addPronunciation")[0].args, ["german", "  NASA ", "nasa"])
            compare(sheet.source, "")
            compare(sheet.replacement, "")
            compare(sheet.language, "german")
            compare(findChild(sheet, "languagePicker").currentValue, "german")
        }

        function test_returnInTheSpokenFormAddsTheRule() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const written = findChild(sheet, "sourceField")
            const spoken = findChild(sheet, "replacementField")
            spoken.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(stub.callsNamed("addPronunciation").length, 0)
            mouseClick(written)
            keyClick(Qt.Key_S)
            keyClick(Qt.Key_Q)
            keyClick(Qt.Key_L)
            mouseClick(spoken)
            for (const key of [Qt.Key_S, Qt.Key_E, Qt.Key_Q, Qt.Key_U, Qt.Key_E, Qt.Key_L])
                keyClick(key)
            keyClick(Qt.Key_Return)
            compare(stub.callsNamed("addPronunciation")[0].args, ["all", "sql", "sequel"])
            compare(sheet.source, "")
            compare(sheet.replacement, "")
        }

        function test_thePickerOffersAllLanguagesThenTheTen() {
            const picker = findChild(createTemporaryObject(sheetComponent, testRoot), "languagePicker")
            compare(picker.count, 11)
            compare(picker.currentValue, "all")
            compare(picker.currentText, "All languages")
            compare(picker.indexOfValue("auto"), -1)
        }

        function test_rulesListWithTheirLanguagesAndDelete() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            verify(findChild(sheet, "emptyPlaceholder").visible)
            stub.pronunciationRuleList = [
                { id: "R1", language: "all", source: "SQL", replacement: "sequel" },
                { id: "R2", language: "french", source: "Talvoro", replacement: "tal-vo-ro" },
                { id: "R3", language: "elvish", source: "Mae", replacement: "my" },
            ]
            verify(!findChild(sheet, "emptyPlaceholder").visible)
            compare(sheet.languageLabel("all"), "All")
            compare(sheet.languageLabel("french"), "French")
            compare(sheet.languageLabel("elvish"), "elvish")
            const list = findChild(sheet, "rules")
            tryCompare(list, "count", 3)
            tryVerify(() => list.itemAtIndex(1) !== null)
            compare(findChild(list.itemAtIndex(2), "ruleLanguage").text, "elvish")
            mouseClick(findChild(list.itemAtIndex(1), "deleteRule"))
            compare(stub.callsNamed("deletePronunciationByID")[0].args, ["R2"])
            stub.pronunciationRuleList = []
            verify(findChild(sheet, "emptyPlaceholder").visible)
        }

        function test_closeButtonCloses() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const closed = createTemporaryObject(spyComponent, testRoot, { target: sheet, signalName: "closed" })
            mouseClick(findChild(sheet, "closeButton"))
            compare(closed.count, 1)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
