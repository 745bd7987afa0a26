import QtQuick
import QtQuick.Controls
import "Fonts.js" as Fonts
import "Tints.js" as Tints

// A button that reads like a link in the accent colour. Tab reaches it; Space or Return press it.
AbstractButton {
    id: link
    focusPolicy: Qt.StrongFocus
    padding: 2
    font.pointSize: Fonts.pt(13)
    background: Item {}
    contentItem: Text {
        Accessible.ignored: true
        text: link.text
        font: link.font
        color: Tints.accentText(palette)
        opacity: !link.enabled ? 0.4 : (link.pressed ? 0.6 : 1.0)
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) link.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) link.clicked() }
    FocusRing {}
}
