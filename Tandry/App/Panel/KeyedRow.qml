import QtQuick
import QtQuick.Window

// A row whose controls show under the pointer: the keys reach it as well. With the focus on the
// row or on one of its controls it shows them as under the pointer, so that Tab goes on to them;
// a ring marks the row, and Delete does what its stop or remove control does.
Item {
    id: row
    // What the model calls the row for its pointer-only controls.
    property string part
    property bool takesKeys: true
    property string deleteAction: ""
    property string deleteArgument: ""
    // How far in from the row's sides its ring is drawn (below nothing: outside).
    property real ringSide: 4
    // The panel hands the focus back to the row when the control it was on goes.
    readonly property bool keyRow: true
    readonly property bool focusInside: {
        for (let at = Window.activeFocusItem; at; at = at.parent)
            if (at === row) return true
        return false
    }
    readonly property bool engaged: hover.hovered || focusInside
    onEngagedChanged: if (part !== "") panel.setHovering(part, engaged)
    // A row that goes (or is made anew) must not leave its controls showing.
    Component.onDestruction: if (engaged && part !== "") panel.setHovering(part, false)
    // Held while it has the focus (Qt refuses to drop it then); the focus moves on instead.
    activeFocusOnTab: takesKeys || activeFocus
    onTakesKeysChanged: if (!takesKeys && activeFocus) Qt.callLater(takeFocus)
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Delete && deleteAction !== "") {
            panel.trigger(deleteAction, deleteArgument)
            event.accepted = true
        }
    }
    // The row itself, or else its first control.
    function takeFocus() {
        if (!visible) return false
        if (takesKeys) {
            forceActiveFocus()
            return true
        }
        const next = nextItemInFocusChain(true)
        for (let at = next; at; at = at.parent) {
            if (at === row) {
                next.forceActiveFocus()
                return true
            }
        }
        return false
    }
    HoverHandler { id: hover }
    FocusRing { objectName: "focusRing"; inset: 0; anchors.leftMargin: row.ringSide; anchors.rightMargin: row.ringSide }
}
