pragma Singleton

import QtQuick

// The palette of every screen. Screens apply their own opacities to these colours.
QtObject {
    readonly property color electricBlue: Qt.rgba(0, 104 / 255, 1, 1)
    readonly property color softBlue: Qt.rgba(169 / 255, 208 / 255, 1, 1)
    readonly property color cloudBlue: Qt.rgba(204 / 255, 227 / 255, 1, 1)
    readonly property color canvas: Qt.rgba(246 / 255, 249 / 255, 1, 1)
    readonly property color white: Qt.rgba(1, 1, 1, 1)
    // The light appearance's primary and secondary label colours.
    readonly property color ink: Qt.rgba(0, 0, 0, 0.85)
    readonly property color mutedInk: Qt.rgba(0, 0, 0, 0.5)
}
