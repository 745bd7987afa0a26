import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// An upload from the web or a phone. One that can be removed shows its Remove under the pointer
// or with the keys on it, and Delete removes it.
KeyedRow {
    id: item
    property var upload
    objectName: "web:" + upload.id
    part: "web:" + upload.id
    takesKeys: upload.removable === true
    deleteAction: upload.right === "remove" ? "removeWebUpload" : ""
    deleteArgument: upload.id
    implicitHeight: line.implicitHeight + 8
    Accessible.role: Accessible.Grouping
    Accessible.name: upload.title
    Accessible.description: upload.caption
    Rectangle { anchors.fill: parent; anchors.leftMargin: 8; anchors.rightMargin: 8; radius: 10
                color: upload.highlighted ? Colours.ink(0.05) : "transparent" }
    RowLayout {
        id: line
        anchors.fill: parent; anchors.leftMargin: 18; anchors.rightMargin: 18; anchors.topMargin: 4; anchors.bottomMargin: 4
        spacing: 8
        Item { implicitWidth: 20; implicitHeight: 20; Layout.alignment: Qt.AlignTop
               Image { Accessible.ignored: true; anchors.centerIn: parent; source: Colours.icon(upload.symbol, "secondary"); sourceSize: Qt.size(15, 15) } }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                spacing: 6
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; Accessible.description: upload.right === "check" ? "Added" : ""; text: upload.title; font.pointSize: Theme.pt(13); color: upload.muted ? Colours.secondary : Colours.primary; elide: Text.ElideRight; Layout.fillWidth: true }
                Image { visible: upload.right === "check"; source: Colours.icon("check", "green"); sourceSize: Qt.size(14, 14); Accessible.ignored: true }
                Rectangle { id: remove; visible: upload.right === "remove"; implicitWidth: 16; implicitHeight: 16; radius: 8; color: Colours.ink(0.2)
                    objectName: "control:removeWebUpload"
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "Remove"
                    Accessible.description: upload.title
                    Accessible.onPressAction: panel.trigger("removeWebUpload", upload.id)
                    Keys.onPressed: (event) => { if (Theme.activates(event)) { panel.trigger("removeWebUpload", upload.id); event.accepted = true } }
                    FocusRing {}
                    Image { Accessible.ignored: true; anchors.centerIn: parent; source: Colours.icon("xmark", "primary"); sourceSize: Qt.size(8, 8) }
                    MouseArea { anchors.fill: parent; onClicked: panel.trigger("removeWebUpload", upload.id) } }
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: upload.right === "counter"; text: upload.counter; font.pointSize: Theme.pt(11); color: Colours.secondary }
            }
            ProgressLine { visible: upload.showsBar; Layout.fillWidth: true; fraction: upload.fraction; tint: upload.muted ? Colours.secondary : Colours.accent }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: upload.caption; font.pointSize: Theme.pt(11); color: Colours.secondary; elide: Text.ElideRight; Layout.fillWidth: true }
        }
    }
}
