import QtQuick

// A translation facility whose answers the test gives: every request waits in `checks` or
// `translations` until answered.
QtObject {
    property var checks: []
    property var translations: []

    function status(source, target, answer) {
        checks = checks.concat([{ source: source, target: target, answer: answer }])
    }

    function translate(text, source, target, done) {
        translations = translations.concat([{ text: text, source: source, target: target, done: done }])
    }
}
