import QtQuick
import QtQuick.Layouts
import "Fonts.js" as Fonts
import "Tints.js" as Tints

// The private-files screens' error line: red, centred, wrapping.
Text {
    Accessible.role: Accessible.Paragraph
    Accessible.name: text
    color: Tints.red(palette)
    font.pointSize: Fonts.pt(13)
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.WordWrap
    Layout.fillWidth: true
    visible: text.length > 0
}
