import QtQuick

// A button that reads like a link in the accent colour.
Text {
    id: link
    signal clicked()
    property bool enabled: true
    color: palette.highlight
    opacity: !enabled ? 0.4 : (area.pressed ? 0.6 : 1.0)
    font.pixelSize: 13
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: link.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
