import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// The current upload run: done row, stop confirmation or progress with its waiting list. Its
// Pause and Stop show under the pointer or with the keys on the card: Tab reaches the card, then
// them; Delete asks to stop the file uploading now.
KeyedRow {
    id: view
    property var card
    objectName: "uploadCard"
    part: "uploadCard"
    takesKeys: card.layout === "progress"
    deleteAction: card.showsStop === true ? "stopAsk" : ""
    implicitHeight: body.implicitHeight
    Accessible.role: Accessible.Grouping
    Accessible.name: card.title || ""
    Accessible.description: card.statusText || ""
    // What the keys can press here: Tab reaches it, Enter and Space press it, a ring marks it.
    component Keyed: Item {
        id: keyed
        property string action
        property string argument
        property string name
        // Pressed by the pointer or the keys (then true), after the action went to the panel.
        signal activated(bool byKeys)
        objectName: "control:" + action
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: name
        Accessible.onPressAction: press(false)
        function press(byKeys) {
            if (action !== "") panel.trigger(action, argument)
            activated(byKeys)
        }
        Keys.onPressed: (event) => { if (Theme.activates(event)) { press(true); event.accepted = true } }
        FocusRing {}
        MouseArea { anchors.fill: parent; onClicked: keyed.press(false) }
    }

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 6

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
                    // While paused, Resume keeps its place and its look when the pointer comes:
                    // as the link alone, or as the pause control when that shows.
                    Keyed { visible: card.control === "resume" || (card.control === "hover" && card.paused === true && card.showsPause !== true)
                            action: "resume"; name: "Resume"
                            implicitWidth: resume.implicitWidth; implicitHeight: resume.implicitHeight
                            Text { id: resume; Accessible.ignored: true; text: "Resume"; font.pointSize: Theme.pt(11); color: Colours.link } }
                    Keyed { visible: card.control === "hover" && card.showsPause === true
                            objectName: "control:pause"
                            action: card.paused ? "resume" : ""; name: card.paused ? "Resume" : "Pause"
                            implicitWidth: card.paused ? pausedResume.implicitWidth : 16
                            implicitHeight: card.paused ? pausedResume.implicitHeight : 16
                            onActivated: (byKeys) => {
                                if (card.paused) return
                                pauseMenu.visible = !pauseMenu.visible
                                // From the keys, on to the first choice.
                                if (byKeys && pauseMenu.visible) pauseChoices.itemAt(0).forceActiveFocus(Qt.TabFocusReason)
                            }
                            Text { id: pausedResume; visible: card.paused === true; Accessible.ignored: true; text: "Resume"; font.pointSize: Theme.pt(11); color: Colours.link }
                            Image { visible: card.paused !== true; Accessible.ignored: true; source: Colours.icon("pause", "secondary"); sourceSize: Qt.size(16, 16); opacity: 0.7 } }
                    Keyed { visible: (card.control === "hover" && card.showsStop === true) || (card.control === "resume" && card.reservesStop === true)
                            enabled: card.control === "hover"
                            opacity: enabled ? 1 : 0
                            Accessible.ignored: !enabled
                            action: "stopAsk"; name: "Stop"
                            implicitWidth: 16; implicitHeight: 16
                            Image { Accessible.ignored: true; source: Colours.icon("cancel", "secondary"); sourceSize: Qt.size(16, 16); opacity: 0.7 } }
                }
                ProgressLine { Layout.fillWidth: true; fraction: card.fraction || 0; tint: card.muted ? Colours.secondary : Colours.accent }
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: card.statusText || ""; font.pointSize: Theme.pt(11); color: Colours.secondary; elide: Text.ElideRight; Layout.fillWidth: true }
                Column {
                    id: pauseMenu
                    visible: false
                    spacing: 2
                    Repeater {
                        id: pauseChoices
                        model: [["Pause for 1 Hour", "pauseHour"], ["Pause Until Tomorrow", "pauseTomorrow"]]
                        delegate: Keyed { action: modelData[1]; name: modelData[0]
                            Accessible.role: Accessible.MenuItem
                            implicitWidth: choice.implicitWidth; implicitHeight: choice.implicitHeight
                            onActivated: pauseMenu.visible = false
                            Text { id: choice; Accessible.ignored: true; text: modelData[0]; font.pointSize: Theme.pt(12); color: Colours.link } }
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
                    // By count: the rows stay while the same number shows, only their values change,
                    // so that the one the keys are on keeps them as its Stop comes and goes.
                    model: card.showsMore && card.waiting ? card.waiting.length : 0
                    // A waiting file the keys reach when it can be stopped: its Stop shows, Delete stops it.
                    delegate: KeyedRow {
                        required property int index
                        readonly property var modelData: (view.card.waiting || [])[index] || ({})
                        objectName: "waiting:" + modelData.name
                        part: "waiting:" + modelData.path
                        takesKeys: modelData.stoppable === true
                        deleteAction: modelData.showsStop ? "stopWaiting" : ""
                        deleteArgument: modelData.path
                        width: waitingColumn.width; implicitHeight: 20
                        ringSide: -4
                        Accessible.role: Accessible.ListItem
                        Accessible.name: modelData.name
                        Accessible.description: modelData.size
                        RowLayout {
                            anchors.fill: parent
                            spacing: 6
                            Image { Accessible.ignored: true; source: Colours.icon("file", "secondary"); sourceSize: Qt.size(14, 14) }
                            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: modelData.name; font.pointSize: Theme.pt(11); color: Colours.secondary; elide: Text.ElideMiddle; Layout.fillWidth: true }
                            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: !modelData.showsStop; text: modelData.size; font.pointSize: Theme.pt(11); color: Colours.secondary }
                            Keyed { visible: modelData.showsStop
                                    action: "stopWaiting"; argument: modelData.path; name: "Stop"
                                    Accessible.description: modelData.name
                                    implicitWidth: 16; implicitHeight: 16
                                    Image { Accessible.ignored: true; source: Colours.icon("cancel", "secondary"); sourceSize: Qt.size(16, 16) } }
                        }
                    }
                }
            }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: card.showsMore === true && (card.moreWaiting || "") !== ""; text: card.moreWaiting || ""; font.pointSize: Theme.pt(11); color: Colours.secondary }
        }
    }
}
