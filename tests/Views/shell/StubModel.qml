import QtQuick

// The application model as the shell's views use it, recording what they call.
QtObject {
    property string modelURL: ""
    property string modelFolderRefusal: ""
    property bool isGenerationLocked: false
    property string language: "auto"
    property string appLanguage: "system"
    property bool autoPlay: true
    property bool shareAnonymousDiagnostics: false
    property bool localAPIEnabled: false
    property string localAPIStatusLabel: localAPIEnabled ? "Local only" : "Off"
    property string localAPIAddress: "http://127.0.0.1:5105/v1"
    property string localAPIFailureReason: ""
    property string localAPIToken: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    property var pronunciationRuleList: []
    property var calls: []

    function record(call) { calls = calls.concat([call]) }
    function persistSettings() { record("persistSettings") }
    function setLocalAPIEnabled(on) { record("setLocalAPIEnabled " + on); localAPIEnabled = on }
    function updateDiagnosticsConsent(share) { record("updateDiagnosticsConsent " + share) }
    property string revealAnswer: ""
    function revealGenerations() { record("revealGenerations"); return revealAnswer }
    function useModelFolder(folder) { record("useModelFolder " + folder); modelFolderChecked() }

    signal modelFolderChecked()
}
