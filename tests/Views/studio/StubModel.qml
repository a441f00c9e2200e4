import QtQuick

// The application model as the Studio and Projects pages see it, with every operation recorded
// in `calls` as [name, arguments...]. Tests set the properties directly.
QtObject {
    id: stub

    property var calls: []

    property string phaseKind: "idle"
    property string statusLabel: ""
    property real generationProgress: 0
    property bool isGenerationLocked: false
    property bool canPrepareGeneration: false
    property string detectedLanguageLabel: "Auto · English"
    property string deliveryStyleLabel: "Natural"
    property var outputURLs: []
    property var outputNames: []
    property string outputURL: ""
    property var translationSuggestion: ({})
    property var voiceAccentContext: ({})
    property string targetText: ""
    property string language: "auto"
    property string resolvedSpeechLanguage: "english"
    property real deliveryAmount: 0.5
    property int takeCount: 1
    property var voiceList: []
    property var builtInVoiceList: []
    property var customVoiceList: []
    property string selectedVoiceID: ""
    property string playingVoiceID: ""
    property bool isPlaying: false
    property int playingOutputIndex: -1
    property real playbackCurrentTime: 0
    property real playbackDuration: 0
    property var projectList: []
    property string previewLanguageCode: "en"

    function record(name, values) {
        calls = calls.concat([[name].concat(values)])
    }

    function callsNamed(name) {
        return calls.filter(call => call[0] === name)
    }

    function generate() { record("generate", []) }
    function persistSettings() { record("persistSettings", []) }
    function playVoice(voiceID) { record("playVoice", [voiceID]) }
    function outputName(index) {
        return index < outputNames.length ? outputNames[index] : "Take " + (index + 1)
    }
    function renameOutput(index, name) {
        record("renameOutput", [index, name])
        const trimmed = name.trim()
        if (trimmed === "" || index >= outputNames.length)
            return
        const names = outputNames.slice()
        names[index] = trimmed
        outputNames = names
    }
    function proposedOutputFileName(index) { return outputName(index) + " proposed.wav" }
    function toggleOutput(index) { record("toggleOutput", [index]) }
    function seekOutput(index, progress) { record("seekOutput", [index, progress]) }
    function saveOutput(index, destination) { record("saveOutput", [index, destination]) }
    function revealOutput(index) { record("revealOutput", [index]) }
    function playProject(projectID) { record("playProject", [projectID]) }
    function stopAudioPlayback() { record("stopAudioPlayback", []) }
    function useProject(projectID) { record("useProject", [projectID]) }
    function deleteProject(projectID) {
        record("deleteProject", [projectID])
        projectList = projectList.filter(project => project.id !== projectID)
    }
}
