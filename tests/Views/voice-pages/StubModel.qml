import QtQuick

// The application model as the voice pages see it: its lists and playback state set by the test,
// and every operation recorded in `calls`. The asynchronous operations answer when the test calls
// finish().
QtObject {
    id: stub

    property var builtInVoiceList: []
    property var customVoiceList: []
    property var pronunciationRuleList: []
    property string selectedVoiceID: ""
    property string previewLanguageCode: "en"
    property string playingVoiceID: ""
    property bool isPlaying: false
    property real playbackCurrentTime: 0
    property real playbackDuration: 0
    property bool isGenerationLocked: false
    property bool isDesigningVoice: false
    property string voiceDesignModelURL: ""
    property real generationProgress: 0
    property string statusLabel: "Ready"
    // Preview files by "<voice id>/<code>"; a voice without an entry has none.
    property var previews: ({})

    property var calls: []
    property int lastRequest: 0

    signal operationFinished(int request, bool succeeded, string message, string result)

    function record(name, args) {
        calls = calls.concat([{ name: name, args: args }])
    }
    function callsNamed(name) {
        return calls.filter(call => call.name === name)
    }
    function request(name, args) {
        record(name, args)
        lastRequest += 1
        return lastRequest
    }
    function finish(succeeded, message, result) {
        operationFinished(lastRequest, succeeded, message ?? "", result ?? "")
    }

    function voicePreviewURL(id, code) {
        return previews[id + "/" + code] ?? previews[id + "/*"] ?? ""
    }
    function playVoice(id, code) { record("playVoice", [id, code]) }
    function seekVoice(id, progress, code) { record("seekVoice", [id, progress, code]) }
    function stopAudioPlayback() {
        record("stopAudioPlayback", [])
        playingVoiceID = ""
        isPlaying = false
    }
    function deleteVoice(id) { record("deleteVoice", [id]) }
    function createDesignedVoice(name, instruction, previewText, language) {
        return request("createDesignedVoice", [name, instruction, previewText, language])
    }
    function updateVoice(id, name, transcript, previewText) {
        return request("updateVoice", [id, name, transcript, previewText])
    }
    function transcribeVoiceSample(sourceURL, reduceBackgroundNoise, language) {
        return request("transcribeVoiceSample", [sourceURL, reduceBackgroundNoise, language])
    }
    function createVoice(name, sourceURL, transcript, reduceBackgroundNoise, language) {
        return request("createVoice", [name, sourceURL, transcript, reduceBackgroundNoise, language])
    }
    function mayChooseModelFolder() { return !isGenerationLocked }
    function useVoiceDesignModelFolder(folder) { record("useVoiceDesignModelFolder", [folder]) }
    function addPronunciation(language, source, replacement) {
        record("addPronunciation", [language, source, replacement])
    }
    function deletePronunciationByID(id) { record("deletePronunciationByID", [id]) }
}
