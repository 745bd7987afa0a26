import QtQuick
import QtQuick.Window
import "qrc:/qt/qml/Tandry/Panel"

// The drop area: a small window kept above the others showing the panel's drop targets. Files
// dropped on the drive or one of its folders are added there; text or an image with no file
// behind it is saved there.
Window {
    id: window
    // Text sizes follow the desktop's font: `n` is a size on the scale where the body text is 13.
    function pt(n) { return (Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10) * n / 13 }
    required property var adapter
    // Opens the file chooser: the way in for a keyboard, or without a second window to drag from.
    required property var files
    width: 244
    // The placer sizes the window to this, inside the screen.
    property int preferredHeight: column.implicitHeight + 20
    visible: false
    title: "Add to Tandry"
    flags: Qt.Window | Qt.WindowStaysOnTopHint
    // The panel's colours: its own light ones, the palette's where that is dark.
    color: Colours.background
    // It stays above every window: Escape is the quick way to put it away.
    Shortcut { sequence: "Escape"; onActivated: window.close() }

    Item {
        anchors.fill: parent
        Column {
            id: column
            x: 10
            y: 10
            width: window.width - 20
            spacing: 8

            DropTargets { adapter: window.adapter; width: parent.width }

            Rectangle {
                id: choose
                width: parent.width
                height: 30
                radius: 8
                activeFocusOnTab: true
                focus: true
                color: Colours.dark ? Colours.ink(chooseArea.pressed ? 0.15 : activeFocus || chooseArea.containsMouse ? 0.11 : 0.07)
                     : chooseArea.pressed ? "#d8d8dd" : (activeFocus || chooseArea.containsMouse ? "#e6e6ea" : "#ececf0")
                border.width: activeFocus ? 2 : 0
                border.color: Colours.dark ? Colours.accent : "#0a84ff"
                Accessible.role: Accessible.Button
                Accessible.name: chooseLabel.text
                Accessible.onPressAction: window.files.chooseFiles()
                Keys.onReturnPressed: window.files.chooseFiles()
                Keys.onEnterPressed: window.files.chooseFiles()
                Keys.onSpacePressed: window.files.chooseFiles()
                Text {
                    id: chooseLabel
                    Accessible.ignored: true
                    anchors.centerIn: parent
                    font.pointSize: window.pt(13)
                    color: Colours.primary
                    text: "Choose Files\u2026"
                }
                MouseArea {
                    id: chooseArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: window.files.chooseFiles()
                }
            }

            Text {
                width: parent.width
                visible: window.adapter.message.length > 0
                wrapMode: Text.Wrap
                font.pointSize: window.pt(12)
                color: Colours.secondary
                text: window.adapter.message
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
            }
        }
        DropSurface { anchors.fill: parent; adapter: window.adapter }
    }
}
