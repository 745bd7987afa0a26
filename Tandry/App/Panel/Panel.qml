import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// The panel under the tray icon: status header and rows, then the command buttons. Files dragged
// over it show the drop targets at the top.
Rectangle {
    id: root
    width: 244
    height: column.implicitHeight + 12
    color: "#f5f5f7"

    ColumnLayout {
        id: column
        x: 0; y: 6
        width: parent.width
        spacing: 4

        ColumnLayout {
            visible: panel.hasActivity
            Layout.fillWidth: true
            spacing: 6
            StatusHeader { visible: panel.header.shown; header: panel.header; Layout.fillWidth: true }
            // Repeated rows sit in positioners, not layouts: Qt 6.4's layouts can reach a freed
            // delegate when a Repeater's model changes inside them.
            Column {
                id: rowColumn
                visible: panel.signedIn && panel.rowKeys.length > 0
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    // Delegates stay while the same rows show; only their values change.
                    model: panel.signedIn ? panel.rowKeys : []
                    delegate: PanelRow { objectName: "row:" + modelData; row: panel.rows[index] || ({}); width: rowColumn.width }
                }
            }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            visible: panel.signedIn
            Layout.fillWidth: true
            spacing: 2
            Column {
                id: buttonsAColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.buttonsA; delegate: PanelButton { button: modelData; width: buttonsAColumn.width } }
            }
            MenuDivider { Layout.fillWidth: true }
            Column {
                id: buttonsBColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.buttonsB; delegate: PanelButton { button: modelData; width: buttonsBColumn.width } }
            }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Column {
                id: bottomColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.bottom; delegate: PanelButton { button: modelData; width: bottomColumn.width } }
            }
        }
    }

    DropSurface { anchors.fill: parent; adapter: drops }
}
