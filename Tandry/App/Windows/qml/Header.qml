import QtQuick
import QtQuick.Layouts
import "Fonts.js" as Fonts

// Icon, title and explanation, centred.
ColumnLayout {
    property real iconSize: 72
    property string title
    property string subtitle
    property real titleSize: 20
    spacing: 10
    Layout.fillWidth: true
    AppIcon { size: iconSize; Layout.alignment: Qt.AlignHCenter }
    Text {
        Accessible.role: Accessible.Heading
        Accessible.name: text
        text: title
        font.pointSize: Fonts.pt(titleSize)
        font.bold: true
        color: palette.windowText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    Text {
        Accessible.role: Accessible.Paragraph
        Accessible.name: text
        visible: subtitle.length > 0
        text: subtitle
        color: palette.placeholderText
        font.pointSize: Fonts.pt(14)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
