import QtQuick
import QtQuick.Layouts
import Talvoro.Views

// The title bar of a page: the title, then any trailing content, then the optional symbol at the
// far right. The title comes already localised.
Item {
    id: root

    property string title
    property string symbol
    default property alias trailing: trailingContent.data

    implicitWidth: row.implicitWidth
    implicitHeight: 48

    RowLayout {
        id: row

        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "title"
            Layout.alignment: Qt.AlignVCenter
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 28
            font.weight: Font.Bold
            color: TalvoroColor.ink
        }

        Item {
            Layout.fillWidth: true
        }

        Row {
            id: trailingContent
            objectName: "trailing"
            Layout.alignment: Qt.AlignVCenter
            spacing: 8
        }

        SystemSymbol {
            objectName: "symbol"
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 14
            Layout.preferredHeight: 12
            visible: root.symbol !== ""
            name: root.symbol
            color: TalvoroColor.mutedInk
        }
    }
}
