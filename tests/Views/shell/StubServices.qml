import QtQuick

// The desktop's services, recorded; the uninstall answers `uninstallAnswer` and opening the
// documentation `documentationAnswer`.
QtObject {
    property var views: ["SettingsView"]
    property string uninstallAnswer: ""
    property string documentationAnswer: ""
    property bool uninstallRemovesProgram: true
    property bool reducesMotion: false
    property var calls: []
    signal updateCheckFinished(string message)

    function record(call) { calls = calls.concat([call]) }
    function hasView(name) { return views.indexOf(name) >= 0 }
    function copyText(text) { record("copy " + text) }
    function openLocalAPIDocumentation() { record("openLocalAPIDocumentation"); return documentationAnswer }
    function checkForUpdates() { record("checkForUpdates") }
    function uninstallCompletely() { record("uninstall"); return uninstallAnswer }
}
