import QtQuick

// The mark of the control the keys act on: a ring in the accent colour just outside it.
Rectangle {
    property real inset: -3
    anchors.fill: parent
    anchors.margins: inset
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: Colours.accent
    visible: parent.activeFocus
}
