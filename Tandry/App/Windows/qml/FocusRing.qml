import QtQuick

// Where the keyboard is: a ring in the accent colour around the focused control. Put inside the
// control; it shows while the control has focus from the keyboard (or any focus, for fields).
Rectangle {
    property Item target: parent
    property bool forAnyFocus: false
    anchors.fill: target
    anchors.margins: -3
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: palette.highlight
    z: 100
    visible: !!target && target.enabled && (forAnyFocus ? target.activeFocus : !!target.visualFocus)
}
