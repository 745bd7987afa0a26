import QtQuick
import QtQuick.Layouts
import "Fonts.js" as Fonts

// One feature of the welcome and private-files screens: a coloured tile and two lines.
RowLayout {
    property color tint: palette.highlight
    property string glyph
    property string title
    property string text
    spacing: 14
    Layout.fillWidth: true
    Rectangle {
        width: 38; height: 38; radius: 9
        Layout.alignment: Qt.AlignTop
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(tint, 1.25) }
            GradientStop { position: 1; color: tint }
        }
        Text { Accessible.ignored: true; anchors.centerIn: parent; text: glyph; color: "white"; font.pointSize: Fonts.pt(18); font.bold: true }
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { Accessible.role: Accessible.Heading; Accessible.name: text; text: title; font.bold: true; font.pointSize: Fonts.pt(14); color: palette.windowText }
        Text {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            text: parent.parent.text
            wrapMode: Text.WordWrap
            color: palette.placeholderText
            font.pointSize: Fonts.pt(13)
            Layout.fillWidth: true
        }
    }
}
