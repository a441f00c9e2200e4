import QtQuick

// The desktop's services, recorded; the uninstall answers `uninstallAnswer`.
QtObject {
    property var views: ["SettingsView"]
    property string uninstallAnswer: ""
    property bool uninstallRemovesProgram: true
    property bool reducesMotion: false
    property var calls: []
    signal updateCheckFinished(string message)

    function record(call) { calls = calls.concat([call]) }
    function hasView(name) { return views.indexOf(name) >= 0 }
    function copyText(text) { record("copy " + text) }
    function openLocalAPIDocumentation() { record("openLocalAPIDocumentation") }
    function checkForUpdates() { record("checkForUpdates") }
    function uninstallCompletely() { record("uninstall"); return uninstallAnswer }
}
