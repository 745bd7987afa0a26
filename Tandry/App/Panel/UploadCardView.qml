import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// The current upload run: done row, stop confirmation or progress with its waiting list.
ColumnLayout {
    id: view
    property var card
    spacing: 6
    HoverHandler { onHoveredChanged: panel.setHovering("uploadCard", hovered) }
    // What the keys can press here: Tab reaches it, Enter and Space press it, a ring marks it.
    component Keyed: Item {
        id: keyed
        property string action
        property string name
        activeFocusOnTab: visible
        Accessible.role: Accessible.Button
        Accessible.name: name
        Accessible.onPressAction: panel.trigger(action, "")
        Keys.onPressed: (event) => { if (Theme.activates(event)) { panel.trigger(keyed.action, ""); event.accepted = true } }
        FocusRing {}
        MouseArea { anchors.fill: parent; onClicked: panel.trigger(keyed.action, "") }
    }

    RowLayout {
        visible: card.layout === "done"
        Layout.leftMargin: 18; Layout.rightMargin: 18; Layout.topMargin: 4; Layout.bottomMargin: 4
        spacing: 8
        Image { Accessible.ignored: true; source: Colours.icon("file", "secondary"); sourceSize: Qt.size(20, 20) }
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; Accessible.description: "Uploaded"; text: card.title || ""; font.pointSize: Theme.pt(13); color: Colours.primary; elide: Text.ElideMiddle; Layout.fillWidth: true }
        Image { Accessible.ignored: true; source: Colours.icon("check", "green"); sourceSize: Qt.size(14, 14) }
    }

    ColumnLayout {
        visible: card.layout === "confirm"
        Layout.leftMargin: 46; Layout.rightMargin: 18; Layout.topMargin: 2; Layout.bottomMargin: 2
        spacing: 8
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: card.question || ""; font.pointSize: Theme.pt(13); color: Colours.primary; maximumLineCount: 2; elide: Text.ElideMiddle; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: card.note || ""; visible: text !== ""; font.pointSize: Theme.pt(11); color: Colours.secondary; wrapMode: Text.Wrap; Layout.fillWidth: true }
        RowLayout {
            spacing: 6
            Keyed { action: "keepUploading"; name: "Keep Uploading"; implicitWidth: keep.implicitWidth + 14; implicitHeight: keep.implicitHeight + 6
                Rectangle { anchors.fill: parent; radius: 5; color: Colours.button; border.color: Colours.buttonBorder }
                Text { id: keep; Accessible.ignored: true; anchors.centerIn: parent; text: "Keep Uploading"; font.pointSize: Theme.pt(11); color: Colours.primary } }
            Keyed { action: "stop"; name: "Stop"; implicitWidth: stop.implicitWidth + 14; implicitHeight: stop.implicitHeight + 6
                Rectangle { anchors.fill: parent; radius: 5; color: Colours.redFill }
                Text { id: stop; Accessible.ignored: true; anchors.centerIn: parent; text: "Stop"; font.pointSize: Theme.pt(11); color: "white" } }
        }
        Keyed { visible: (card.stopAll || "") !== ""; action: "stopAll"; name: card.stopAll || ""
                implicitWidth: stopAll.implicitWidth; implicitHeight: stopAll.implicitHeight
                Text { id: stopAll; Accessible.ignored: true; text: card.stopAll || ""; font.pointSize: Theme.pt(11); color: Colours.red } }
    }

    RowLayout {
        visible: card.layout === "progress"
        Layout.leftMargin: 18; Layout.rightMargin: 18; Layout.topMargin: 4
        spacing: 8
        Image { Accessible.ignored: true; source: Colours.icon("file", "secondary"); sourceSize: Qt.size(20, 20); Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                spacing: 6
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: card.title || ""; font.pointSize: Theme.pt(13); color: Colours.primary; elide: Text.ElideMiddle; Layout.fillWidth: true }
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: card.control === "counter"; text: card.counter || ""; font.pointSize: Theme.pt(11); color: Colours.secondary }
                Keyed { visible: card.control === "resume"; action: "resume"; name: "Resume"
                        implicitWidth: resume.implicitWidth; implicitHeight: resume.implicitHeight
                        Text { id: resume; Accessible.ignored: true; text: "Resume"; font.pointSize: Theme.pt(11); color: Colours.link } }
                Image { visible: card.control === "hover" && card.showsPause === true
                        Accessible.role: Accessible.Button
                        Accessible.name: card.paused ? "Resume" : "Pause"
                        Accessible.onPressAction: card.paused ? panel.trigger("resume", "") : pauseMenu.visible = !pauseMenu.visible
                        source: Colours.icon(card.paused ? "upload" : "pause", "secondary"); sourceSize: Qt.size(16, 16); opacity: 0.7
                        MouseArea { anchors.fill: parent; onClicked: card.paused ? panel.trigger("resume", "") : pauseMenu.visible = !pauseMenu.visible } }
                Image { visible: card.control === "hover" && card.showsStop === true
                        Accessible.role: Accessible.Button
                        Accessible.name: "Stop"
                        Accessible.onPressAction: panel.trigger("stopAsk", "")
                        source: Colours.icon("cancel", "secondary"); sourceSize: Qt.size(16, 16); opacity: 0.7
                        MouseArea { anchors.fill: parent; onClicked: panel.trigger("stopAsk", "") } }
            }
            ProgressLine { Layout.fillWidth: true; fraction: card.fraction || 0; tint: card.muted ? Colours.secondary : Colours.accent }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: card.statusText || ""; font.pointSize: Theme.pt(11); color: Colours.secondary; elide: Text.ElideRight; Layout.fillWidth: true }
            Column {
                id: pauseMenu
                visible: false
                spacing: 2
                Repeater {
                    model: [["Pause for 1 Hour", "pauseHour"], ["Pause Until Tomorrow", "pauseTomorrow"]]
                    delegate: Text { text: modelData[0]; font.pointSize: Theme.pt(12); color: Colours.link
                        Accessible.role: Accessible.MenuItem
                        Accessible.name: text
                        Accessible.onPressAction: { pauseMenu.visible = false; panel.trigger(modelData[1], "") }
                        MouseArea { anchors.fill: parent; onClicked: { pauseMenu.visible = false; panel.trigger(modelData[1], "") } } }
                }
            }
        }
    }

    ColumnLayout {
        visible: card.layout === "progress" && (card.moreText || "") !== ""
        Layout.leftMargin: 46; Layout.rightMargin: 18
        spacing: 2
        Keyed {
            action: "toggleMore"; name: card.moreText || ""
            implicitWidth: moreRow.implicitWidth; implicitHeight: moreRow.implicitHeight
            RowLayout {
                id: moreRow
                spacing: 4
                Text { Accessible.ignored: true; text: card.moreText || ""; font.pointSize: Theme.pt(11); color: Colours.secondary }
                Image { Accessible.ignored: true; source: Colours.icon("chevron", "secondary"); sourceSize: Qt.size(10, 10); rotation: card.showsMore ? 90 : 0 }
            }
        }
        // A positioner, not the layout, holds the repeated rows (see Panel.qml).
        Column {
            id: waitingColumn
            visible: card.showsMore === true
            Layout.fillWidth: true
            Repeater {
                model: card.showsMore ? card.waiting : []
                delegate: RowLayout {
                    width: waitingColumn.width; implicitHeight: 20
                    spacing: 6
                    Image { Accessible.ignored: true; source: Colours.icon("file", "secondary"); sourceSize: Qt.size(14, 14) }
                    Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: modelData.name; font.pointSize: Theme.pt(11); color: Colours.secondary; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: !modelData.showsStop; text: modelData.size; font.pointSize: Theme.pt(11); color: Colours.secondary }
                    Image { visible: modelData.showsStop
                            Accessible.role: Accessible.Button
                            Accessible.name: "Stop"
                            Accessible.description: modelData.name
                            Accessible.onPressAction: panel.trigger("stopWaiting", modelData.path)
                            source: Colours.icon("cancel", "secondary"); sourceSize: Qt.size(16, 16)
                            MouseArea { anchors.fill: parent; onClicked: panel.trigger("stopWaiting", modelData.path) } }
                    HoverHandler { onHoveredChanged: panel.setHovering("waiting:" + modelData.path, hovered) }
                }
            }
        }
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: card.showsMore === true && (card.moreWaiting || "") !== ""; text: card.moreWaiting || ""; font.pointSize: Theme.pt(11); color: Colours.secondary }
    }
}
