import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Talvoro.Views

Item {
    id: testRoot

    width: 700
    height: 900

    property var model: fixture.cloneModel

    Component {
        id: sheetComponent

        CloneVoiceSheet {
            model: testRoot.model
        }
    }

    // The sheet under the window's palette, whose dark role is the accent colour.
    Component {
        id: paletteComponent

        Control {
            palette.dark: TalvoroColor.electricBlue
            palette.highlight: TalvoroColor.electricBlue
            contentItem: CloneVoiceSheet {
                model: testRoot.model
            }
        }
    }

    TestCase {
        name: "CloneVoiceSheet"
        when: windowShown

        function init() {
            fixture.microphoneStatus = "authorized"
            fixture.speechStatus = "authorized"
            testRoot.model.reset()
            testRoot.model.statusLabel = "Ready"
        }

        function test_theModeSegmentsIgnoreTheWindowPalette() {
            const sheet = createTemporaryObject(paletteComponent, testRoot).contentItem
            const record = findChild(sheet, "recordMode")
            const importFile = findChild(sheet, "importFileMode")
            compare(record.background.color, TalvoroColor.white)
            compare(importFile.background.color.a, 0)
            mouseClick(importFile)
            compare(sheet.session.inputMode, "importFile")
            compare(record.background.color.a, 0)
            compare(importFile.background.color, TalvoroColor.white)
        }

        function test_theFileChooserOffersOnlyAudioAndVideoFiles() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const chooser = findChild(sheet, "fileDialog")
            chooser.open()
            tryVerify(() => chooser.visible)
            const globs = chooser.selectedNameFilter.globs
            chooser.reject()
            tryVerify(() => !chooser.visible)
            for (const pattern of ["*.wav", "*.WAV", "*.m4a", "*.mp3", "*.mov", "*.mp4"])
                verify(globs.indexOf(pattern) >= 0, pattern)
            compare(globs.indexOf("*"), -1)
        }

        function test_aGuidedRecordingBecomesTheSampleAndCreatesWithItsPassage() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const session = sheet.session
            compare(session.model, testRoot.model)
            const create = findChild(sheet, "createButton")
            const record = findChild(sheet, "recordButton")
            verify(!create.enabled)
            compare(create.opacity, 0.32)
            compare(record.text, "Record my voice")

            mouseClick(record)
            compare(record.text, "Stop")
            compare(findChild(sheet, "recordSymbol").name, "stop.fill")
            verify(findChild(sheet, "levelMeter").visible)
            compare(findChild(sheet, "timer").text, "0.0 / 12 s")
            fixture.capture(3.5)
            mouseClick(record)

            compare(record.text, "Record again")
            verify(!findChild(sheet, "levelMeter").visible)
            verify(findChild(sheet, "recordingReady").visible)
            verify(create.enabled)
            compare(create.opacity, 1)
            compare(session.name, "My voice")

            testRoot.model.statusLabel = "Preparing the voice…"
            mouseClick(create)
            compare(create.text, "Preparing the voice…")
            verify(!create.enabled)
            const call = testRoot.model.calls[0]
            compare(call[0], "createVoice")
            compare(call[3], session.readingPrompt)

            const closed = createTemporaryObject(spyComponent, testRoot, { target: sheet, signalName: "closed" })
            testRoot.model.finish(true, "", "")
            compare(closed.count, 1)
        }

        function test_aFileWithoutWordsIsRecognisedUnseenAndAFailureKeepsTheForm() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const session = sheet.session
            mouseClick(findChild(sheet, "importFileMode"))
            compare(session.inputMode, "importFile")
            verify(findChild(sheet, "sampleFile").visible)
            verify(!findChild(sheet, "guidedRecording").visible)
            verify(findChild(sheet, "transcriptPlaceholder").visible)

            session.chooseFile("file:///music/My%20Interview.m4a")
            compare(findChild(sheet, "fileName").text, "My Interview.m4a")
            compare(session.name, "My Interview")
            mouseClick(findChild(sheet, "createButton"))
            compare(testRoot.model.calls[0][0], "transcribeVoiceSample")
            testRoot.model.finish(true, "", "Recognised words.")
            compare(testRoot.model.calls[1][3], "Recognised words.")
            compare(findChild(sheet, "transcriptEditor").text, "")

            testRoot.model.finish(false, "No clear voice was found in this sample.", "")
            const error = findChild(sheet, "errorText")
            verify(error.visible)
            compare(error.text, "No clear voice was found in this sample.")
            verify(findChild(sheet, "createButton").enabled)
            compare(findChild(sheet, "createButton").text, "Create voice")
        }

        function test_promptsAppearAndContinueStartsTheRecording() {
            fixture.microphoneStatus = "notDetermined"
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const alert = findChild(sheet, "permissionAlert")
            mouseClick(findChild(sheet, "recordButton"))
            tryCompare(alert, "opened", true)
            compare(alert.title, "Allow microphone recording?")
            verify(!sheet.session.recorder.isRecording)
            alert.accept()
            tryCompare(alert, "opened", false)
            verify(sheet.session.recorder.isRecording)
            compare(sheet.session.permissionPrompt, "")
            sheet.session.disappear()
        }

        function test_deniedPermissionsShowWhereToAllowThem_data() {
            return [
                { tag: "microphone", microphone: "denied", speech: "authorized", record: true,
                  title: "Microphone access is off", accept: "Open Settings", cancel: "Cancel" },
                { tag: "speech", microphone: "authorized", speech: "restricted", record: false,
                  title: "Speech Recognition is off", accept: "Open Settings", cancel: "Type the words instead" },
                { tag: "speech undecided", microphone: "authorized", speech: "notDetermined", record: false,
                  title: "Allow local transcription?", accept: "Continue", cancel: "Type the words instead" },
            ]
        }

        function test_deniedPermissionsShowWhereToAllowThem(data) {
            fixture.microphoneStatus = data.microphone
            fixture.speechStatus = data.speech
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const alert = findChild(sheet, "permissionAlert")
            if (data.record) {
                mouseClick(findChild(sheet, "recordButton"))
            } else {
                sheet.session.inputMode = "importFile"
                sheet.session.chooseFile("file:///music/a.wav")
                mouseClick(findChild(sheet, "createButton"))
            }
            tryCompare(alert, "opened", true)
            compare(alert.title, data.title)
            compare(alert.texts.accept, data.accept)
            compare(alert.texts.cancel, data.cancel)
            alert.reject()
            tryCompare(alert, "opened", false)
            compare(sheet.session.permissionPrompt, "")
            compare(testRoot.model.calls.length, 0)
        }

        function test_theCloseButtonClosesAndDeletesARunningRecording() {
            const sheet = createTemporaryObject(sheetComponent, testRoot)
            const closed = createTemporaryObject(spyComponent, testRoot, { target: sheet, signalName: "closed" })
            mouseClick(findChild(sheet, "recordButton"))
            verify(sheet.session.recorder.isRecording)
            mouseClick(findChild(sheet, "closeButton"))
            verify(!sheet.session.recorder.isRecording)
            compare(sheet.session.recorder.recordedURL.toString(), "")
            compare(closed.count, 1)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
