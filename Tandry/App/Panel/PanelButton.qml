import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// One full-width command row; highlighted under the pointer while enabled.
Item {
    id: item
    property var button
    objectName: "button:" + button.id
    readonly property bool lit: mouse.containsMouse && button.enabled
    implicitHeight: row.implicitHeight + 12
    opacity: button.enabled ? 1 : 0.45
    Rectangle { anchors.fill: parent; anchors.leftMargin: 4; anchors.rightMargin: 4; radius: 6; color: item.lit ? Theme.accent : "transparent" }
    RowLayout {
        id: row
        anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12
        spacing: 10
        Image { source: Theme.icon(button.icon, item.lit ? "white" : "primary"); sourceSize: Qt.size(16, 16); Layout.preferredWidth: 18; fillMode: Image.Pad }
        Text { text: button.title; font.pixelSize: 13; color: item.lit ? "white" : Theme.primary; Layout.fillWidth: true; elide: Text.ElideRight }
        Text { visible: button.shortcut !== ""; text: button.shortcut; font.pixelSize: 12; color: item.lit ? "white" : Theme.secondary }
        Image { visible: button.external; source: Theme.icon("external", item.lit ? "white" : "secondary"); sourceSize: Qt.size(12, 12)
                Accessible.name: "Opens in your browser" }
    }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; enabled: button.enabled; onClicked: panel.trigger(button.id, "") }
}
