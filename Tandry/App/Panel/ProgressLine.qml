import QtQuick

// A thin bar: the tint over a faint track, never narrower than its height.
Item {
    property real fraction: 0
    property color tint: "#2f6feb"
    property real minimum: 3
    implicitHeight: 3
    Rectangle { anchors.fill: parent; radius: height / 2; color: Qt.rgba(0, 0, 0, 0.1) }
    Rectangle {
        height: parent.height; radius: height / 2; color: parent.tint
        width: Math.max(parent.fraction < 1 ? parent.fraction * parent.width : parent.width, parent.minimum)
        Behavior on width { NumberAnimation { duration: 500 } }
    }
}
