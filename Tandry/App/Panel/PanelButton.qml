import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// One full-width command row; highlighted under the pointer while enabled, ringed when the keys
// are on it. A button that went while the pointer was over the panel keeps its place, blank.
Item {
    id: item
    property var button
    readonly property bool gone: button.gone === true
    readonly property bool lit: mouse.containsMouse && button.enabled && !gone
    objectName: "button:" + button.id
    implicitHeight: row.implicitHeight + 12
    opacity: gone ? 0 : button.enabled ? 1 : 0.45
    enabled: !gone
    activeFocusOnTab: button.enabled && !gone
    Accessible.role: Accessible.Button
    Accessible.name: button.title
    Accessible.description: button.external ? "Opens in your browser" : ""
    Accessible.onPressAction: activate()
    function activate() { if (button.enabled && !gone) panel.trigger(button.id, "") }
    Keys.onPressed: (event) => { if (Theme.activates(event)) { activate(); event.accepted = true } }

    Rectangle { anchors.fill: parent; anchors.leftMargin: 4; anchors.rightMargin: 4; radius: 6; color: item.lit ? Colours.accent : "transparent" }
    FocusRing { objectName: "focusRing"; inset: 0; anchors.leftMargin: 4; anchors.rightMargin: 4 }
    RowLayout {
        id: row
        anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12
        spacing: 10
        Image { Accessible.ignored: true; source: Colours.icon(button.icon, item.lit ? "white" : "primary"); sourceSize: Qt.size(16, 16); Layout.preferredWidth: 18; fillMode: Image.Pad }
        Text { Accessible.ignored: true; text: button.title; font.pointSize: Theme.pt(13); color: item.lit ? Colours.accentText : Colours.primary; Layout.fillWidth: true; elide: Text.ElideRight }
        Text { Accessible.ignored: true; visible: button.shortcut !== ""; text: button.shortcut; font.pointSize: Theme.pt(12); color: item.lit ? Colours.accentText : Colours.secondary }
        Image { visible: button.external; source: Colours.icon("external", item.lit ? "white" : "secondary"); sourceSize: Qt.size(12, 12)
                Accessible.ignored: true }
    }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; enabled: button.enabled && !item.gone; onClicked: item.activate() }
}
