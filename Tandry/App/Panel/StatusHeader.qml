import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

ColumnLayout {
    property var header
    spacing: 2
    // Gone while the pointer is over the panel: it keeps its place, blank.
    opacity: header.gone === true ? 0 : 1
    RowLayout {
        Layout.leftMargin: 10; Layout.rightMargin: 10; Layout.topMargin: 4
        spacing: 10
        Image { Accessible.ignored: true; source: Colours.icon(header.icon, header.color); sourceSize: Qt.size(16, 16); Layout.preferredWidth: 18; fillMode: Image.Pad }
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: header.title; font.pointSize: Theme.pt(13); font.weight: Font.Medium; color: Colours.primary; Layout.fillWidth: true; elide: Text.ElideRight }
    }
    Text {
        Accessible.role: Accessible.Paragraph
        Accessible.name: text
        visible: header.detail !== ""
        text: header.detail
        Layout.leftMargin: 38; Layout.rightMargin: 10; Layout.fillWidth: true
        wrapMode: Text.Wrap; font.pointSize: Theme.pt(11); color: Colours.secondary
    }
}
