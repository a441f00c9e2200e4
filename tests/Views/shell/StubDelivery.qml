import QtQuick

// The delivery adaptor's surface: two phases and the operations, recorded.
QtObject {
    property var basePhase: phase("checking", 0)
    property var voiceDesignPhase: phase("checking", 0)
    property var calls: []

    function phase(kind, totalBytes, extra) {
        const made = { kind: kind, totalBytes: totalBytes, receivedBytes: 0, fraction: 0,
                       message: "", folder: "", totalText: totalBytes + " bytes",
                       progressText: "0 bytes / " + totalBytes + " bytes" }
        return Object.assign(made, extra || {})
    }
    function record(call) { calls = calls.concat([call]) }
    function install(kind) { record("install " + kind) }
    function cancel(kind) { record("cancel " + kind) }
    function refresh() { record("refresh") }
}
