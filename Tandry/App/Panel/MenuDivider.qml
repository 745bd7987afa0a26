import QtQuick
import QtQuick.Layouts

Item {
    implicitHeight: 9
    Rectangle { x: 16; width: parent.width - 32; height: 1; anchors.verticalCenter: parent.verticalCenter; color: Colours.divider }
}
