import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts
import "Tints.js" as Tints

// The numbered set-up steps in a card.
Rectangle {
    property var steps: []
    property bool keyBusy: false
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight
    radius: 14
    color: palette.base
    border.color: Tints.hairline(palette)
    // A positioner, not a layout, holds the repeated rows: Qt 6.4's layouts can reach a freed
    // delegate when a Repeater's model changes inside them.
    Column {
        id: column
        width: parent.width
        spacing: 0
        Repeater {
            model: steps
            delegate: ColumnLayout {
                spacing: 0
                width: column.width
                Rectangle {
                    visible: index > 0
                    height: 1
                    color: Tints.hairline(palette)
                    Layout.fillWidth: true
                    Layout.leftMargin: 52
                    Layout.rightMargin: 14
                }
                RowLayout {
                    spacing: 14
                    Layout.fillWidth: true
                    Layout.margins: 12
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Rectangle {
                        width: 26; height: 26; radius: 13
                        color: modelData.done ? "#2fa84f" : (modelData.active ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.2))
                        Text {
                            Accessible.ignored: true
                            anchors.centerIn: parent
                            text: modelData.done ? "\u2713" : modelData.number
                            color: modelData.done || modelData.active ? "white" : palette.placeholderText
                            font.bold: true
                            font.pointSize: Fonts.pt(13)
                        }
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text {
                            Accessible.role: Accessible.Paragraph
                            Accessible.name: modelData.number + ". " + text + (modelData.done ? ", done" : "")
                            text: modelData.title
                            font.pointSize: Fonts.pt(14)
                            font.bold: modelData.active
                            color: modelData.done ? palette.placeholderText : palette.windowText
                        }
                        TextEdit {
                            Accessible.role: Accessible.Paragraph
                            Accessible.name: text
                            visible: modelData.detail.length > 0
                            text: modelData.detail
                            readOnly: true
                            selectByMouse: true
                            wrapMode: Text.WordWrap
                            font.pointSize: Fonts.pt(12)
                            color: palette.placeholderText
                            Layout.fillWidth: true
                        }
                    }
                    Button {
                        visible: modelData.active && modelData.button.length > 0
                        text: modelData.button
                        highlighted: true
                        enabled: !(modelData.saveKey && keyBusy)
                        onClicked: modelData.saveKey ? main.turnOn() : main.checkAgain()
                        FocusRing {}
                    }
                }
            }
        }
    }
}
