import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// The panel under the tray icon: status header and rows, then the command buttons.
Rectangle {
    id: root
    readonly property var v: panel.view
    width: 244
    height: column.implicitHeight + 12
    color: "#f5f5f7"

    ColumnLayout {
        id: column
        x: 0; y: 6
        width: parent.width
        spacing: 4

        ColumnLayout {
            visible: root.v.hasActivity
            Layout.fillWidth: true
            spacing: 6
            StatusHeader { visible: root.v.header.shown; header: root.v.header; Layout.fillWidth: true }
            Repeater {
                model: root.v.signedIn ? root.v.rows : []
                delegate: PanelRow { row: modelData; Layout.fillWidth: true }
            }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            visible: root.v.signedIn
            Layout.fillWidth: true
            spacing: 2
            Repeater { model: root.v.buttonsA; delegate: PanelButton { button: modelData; Layout.fillWidth: true } }
            MenuDivider { Layout.fillWidth: true }
            Repeater { model: root.v.buttonsB; delegate: PanelButton { button: modelData; Layout.fillWidth: true } }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Repeater { model: root.v.bottom; delegate: PanelButton { button: modelData; Layout.fillWidth: true } }
        }
    }
}
