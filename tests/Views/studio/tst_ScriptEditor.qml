import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Talvoro.Views

TestCase {
    id: testCase
    name: "ScriptEditor"
    width: 800
    height: 600
    visible: true
    when: windowShown

    Component { id: stubModel; StubModel {} }
    Component { id: card; ScriptEditor { width: 760 } }
    Component { id: nextControl; Button { y: 400; text: "Next"; focusPolicy: Qt.StrongFocus } }

    function makeEditor(properties) {
        const model = stubModel.createObject(null, properties || {})
        const editor = createTemporaryObject(card, testCase, { model: model })
        verify(editor)
        return editor
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found, name)
        return found
    }

    function test_thePlaceholderShowsOnlyForAnEmptyUnfocusedScript() {
        const editor = makeEditor({})
        const placeholder = child(editor, "placeholder")
        compare(placeholder.text, "What should it say?")
        verify(placeholder.visible)

        child(editor, "scriptEditor").forceActiveFocus()
        verify(!placeholder.visible)
        editor.giveUpFocus()
        verify(placeholder.visible)

        editor.model.targetText = "   "
        verify(!placeholder.visible)
    }

    function test_theEditorWritesTheScriptAndIsLockedWhileBusy() {
        const editor = makeEditor({})
        const area = child(editor, "scriptEditor")
        area.forceActiveFocus()
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_I)
        compare(editor.model.targetText, "hi")
        editor.model.targetText = "From the model"
        compare(area.text, "From the model")
        compare(area.textFormat, TextEdit.PlainText)
        editor.model.isGenerationLocked = true
        verify(!area.enabled)
    }

    // A script has no use for a tab: Tab leaves the editor, so the keys alone reach the controls
    // after it, and the script stays as typed.
    function test_tabLeavesTheEditorWithoutWritingIntoTheScript() {
        const editor = makeEditor({})
        const next = createTemporaryObject(nextControl, testCase)
        const area = child(editor, "scriptEditor")
        area.forceActiveFocus()
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_Tab)
        compare(editor.model.targetText, "h")
        verify(next.activeFocus)
    }

    function test_theCardShrinksOnceATakeIsSelected() {
        const editor = makeEditor({})
        compare(editor.height, 320)
        compare(editor.textMinimumHeight, 270)
        editor.model.outputURL = "/takes/take-1.wav"
        tryCompare(editor, "height", 190)
        compare(editor.textMinimumHeight, 150)
        verify(child(editor, "textRegion").height >= 150)
    }

    function test_theAccentNoteNamesBothLanguages() {
        const editor = makeEditor({})
        const note = child(editor, "accentNote")
        verify(!note.visible)
        editor.model.voiceAccentContext = { referenceLanguage: "french", outputLanguage: "english" }
        verify(note.visible)
        compare(child(editor, "accentText").text,
                "Reference voice: French. A slight accent may remain in English.")
    }

    function test_theAccentNoteUsesTheInterfaceLanguage() {
        fixture.useLanguage("fr")
        const editor = makeEditor({ voiceAccentContext: { referenceLanguage: "french",
                                                          outputLanguage: "english" } })
        compare(child(editor, "accentText").text,
                "Voix de référence : Français. Un léger accent peut subsister en Anglais.")
        fixture.useLanguage("en")
    }
}
