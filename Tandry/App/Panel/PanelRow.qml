import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import "Theme.js" as Theme

// One row of the panel, laid out by its kind; every text and condition comes with the row.
Loader {
    id: loader
    property var row
    // A row that went while the pointer was over the panel keeps its place, blank.
    opacity: row.gone === true ? 0 : 1
    enabled: row.gone !== true
    sourceComponent: row.kind === "dropTargets" ? dropTargets
                   : row.kind === "addMessage" ? addMessage
                   : row.kind === "stopNotice" ? stopNotice
                   : row.kind === "failedCopies" ? failedCopies
                   : row.kind === "uploadCard" ? uploadCard
                   : row.kind === "webUpload" ? webUpload
                   : row.kind === "privacyProgress" ? privacyProgress
                   : row.kind === "keyReminder" ? keyReminder
                   : row.kind === "stoppedLeftovers" ? stoppedLeftovers
                   : row.kind === "almostFull" ? almostFull : null

    component TwoLines: ColumnLayout {
        property string title
        property string detail
        spacing: 1
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: parent.title; font.pointSize: Theme.pt(13); font.weight: Font.Medium; color: Colours.primary; Layout.fillWidth: true; wrapMode: Text.Wrap }
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: parent.detail; font.pointSize: Theme.pt(11); color: Colours.secondary; Layout.fillWidth: true; wrapMode: Text.Wrap }
    }
    component LinkButton: Text {
        id: link
        property string action
        objectName: "control:" + action
        font.pointSize: Theme.pt(13); color: Colours.link
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: panel.trigger(action, "")
        Keys.onPressed: (event) => { if (Theme.activates(event)) { panel.trigger(link.action, ""); event.accepted = true } }
        FocusRing {}
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.trigger(parent.action, "") }
    }
    component SmallButton: Rectangle {
        id: small
        property string title
        property string action
        objectName: "control:" + action
        implicitWidth: label.implicitWidth + 14; implicitHeight: label.implicitHeight + 6
        radius: 5; color: Colours.button; border.color: Colours.buttonBorder
        activeFocusOnTab: visible
        Accessible.role: Accessible.Button
        Accessible.name: title
        Accessible.onPressAction: panel.trigger(action, "")
        Keys.onPressed: (event) => { if (Theme.activates(event)) { panel.trigger(small.action, ""); event.accepted = true } }
        FocusRing {}
        Text { id: label; Accessible.ignored: true; anchors.centerIn: parent; text: parent.title; font.pointSize: Theme.pt(11); color: Colours.primary }
        MouseArea { anchors.fill: parent; onClicked: panel.trigger(parent.action, "") }
    }
    component Card: Item {
        id: card
        default property alias content: line.data
        property color tint: Qt.rgba(0.91, 0.54, 0.05, 0.10)
        property string clickAction: ""
        property string hoverPart: ""
        activeFocusOnTab: clickAction !== ""
        // A card that opens something is a button, read by its first line.
        Accessible.role: clickAction !== "" ? Accessible.Button : Accessible.Grouping
        Accessible.onPressAction: if (card.clickAction !== "") panel.trigger(card.clickAction, "")
        Keys.onPressed: (event) => { if (card.clickAction !== "" && Theme.activates(event)) { panel.trigger(card.clickAction, ""); event.accepted = true } }
        FocusRing { inset: 0; anchors.leftMargin: 10; anchors.rightMargin: 10; radius: 10 }
        implicitHeight: line.implicitHeight + 20
        Rectangle { anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10; radius: 10; color: card.tint }
        RowLayout {
            id: line
            anchors.fill: parent; anchors.leftMargin: 20; anchors.rightMargin: 20; anchors.topMargin: 10; anchors.bottomMargin: 10
            spacing: 10
        }
        MouseArea {
            anchors.fill: parent; visible: card.clickAction !== ""; hoverEnabled: true
            onContainsMouseChanged: if (card.hoverPart !== "") panel.setHovering(card.hoverPart, containsMouse)
            onClicked: panel.trigger(card.clickAction, "")
        }
    }

    Component {
        id: dropTargets
        Item {
            implicitHeight: targets.implicitHeight
            DropTargets {
                id: targets
                adapter: drops
                x: 10
                width: parent.width - 20
                // Comes in from the top edge.
                transformOrigin: Item.Top
                NumberAnimation on scale { from: 0.96; to: 1; duration: 250; easing.type: Easing.OutBack }
                NumberAnimation on opacity { from: 0; to: 1; duration: 200 }
            }
        }
    }
    Component {
        id: addMessage
        RowLayout {
            spacing: 10
            Item {
                Layout.preferredWidth: 20; Layout.leftMargin: 18; implicitHeight: 16
                Image { anchors.centerIn: parent; visible: row.mark !== "spinner"; sourceSize: Qt.size(16, 16)
                        source: Colours.icon(row.mark === "added" ? "check-circle" : "alert", row.mark === "added" ? "green" : "orange") }
                Image { id: spinner; objectName: "spinner"; anchors.centerIn: parent; visible: row.mark === "spinner"; source: Colours.icon("retry", "secondary"); sourceSize: Qt.size(14, 14)
                        // It turns only while the panel shows (the image's window: the animation is no item).
                        readonly property bool turning: turn.running
                        RotationAnimation on rotation { id: turn; running: row.mark === "spinner" && spinner.Window.window !== null && spinner.Window.window.visible; from: 0; to: 360; duration: 1000; loops: Animation.Infinite } }
            }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: row.text; font.pointSize: Theme.pt(13); color: Colours.primary; maximumLineCount: 2; wrapMode: Text.Wrap; Layout.fillWidth: true; Layout.rightMargin: 18 }
        }
    }
    Component {
        id: stopNotice
        RowLayout {
            spacing: 8
            Image { source: Colours.icon("cancel", "secondary"); sourceSize: Qt.size(16, 16); Layout.preferredWidth: 20; Layout.leftMargin: 18; fillMode: Image.Pad }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: row.text; font.pointSize: Theme.pt(13); color: Colours.primary; Layout.fillWidth: true }
            LinkButton { text: "Undo"; action: "undo"; Layout.rightMargin: 18 }
        }
    }
    Component {
        id: failedCopies
        RowLayout {
            spacing: 10
            Image { source: Colours.icon("alert", "red"); sourceSize: Qt.size(16, 16); Layout.alignment: Qt.AlignTop; Layout.leftMargin: 18 }
            TwoLines { title: row.title; detail: row.detail; Layout.fillWidth: true }
            LinkButton { text: "OK"; action: "ok"; Layout.alignment: Qt.AlignTop; Layout.rightMargin: 18 }
        }
    }
    Component { id: uploadCard; UploadCardView { card: row.card } }
    Component { id: webUpload; WebUploadCardView { upload: row } }
    Component {
        id: privacyProgress
        ColumnLayout {
            spacing: 6
            Item {
                Layout.fillWidth: true; Layout.leftMargin: 18; Layout.rightMargin: 18; implicitHeight: 4
                Rectangle { anchors.fill: parent; radius: 2; color: Colours.ink(0.08) }
                Rectangle { height: 4; radius: 2; color: Colours.accent; width: Math.max(parent.width * row.fraction, row.minimum) }
            }
            RowLayout {
                Layout.leftMargin: 18; Layout.rightMargin: 18
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: row.count; font.pointSize: Theme.pt(11); color: Colours.secondary; font.family: "monospace"; Layout.fillWidth: true }
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: row.timeLeft; visible: row.timeLeft !== ""; font.pointSize: Theme.pt(11); color: Colours.secondary }
            }
        }
    }
    Component {
        id: keyReminder
        Card {
            tint: Qt.rgba(0.18, 0.44, 0.92, row.tint)
            clickAction: "keyReminder"; hoverPart: "keyReminder"
            Accessible.name: row.title
            Image { source: Colours.icon("key", "accent"); sourceSize: Qt.size(16, 16) }
            TwoLines { title: row.title; detail: row.detail; Layout.fillWidth: true }
            Image { source: Colours.icon("chevron", "secondary"); sourceSize: Qt.size(12, 12) }
        }
    }
    Component {
        id: stoppedLeftovers
        Card {
            Image { source: Colours.icon("alert", "orange"); sourceSize: Qt.size(16, 16) }
            TwoLines { title: row.title; detail: row.detail; Layout.fillWidth: true }
            SmallButton { visible: row.showsButton; title: "Upload Them"; action: "putBack" }
        }
    }
    Component {
        id: almostFull
        Card {
            Image { source: Colours.icon("alert", "orange"); sourceSize: Qt.size(16, 16) }
            TwoLines { title: row.title; detail: row.detail; Layout.fillWidth: true }
            SmallButton { title: "Get More Space"; action: "getMore" }
        }
    }
}
