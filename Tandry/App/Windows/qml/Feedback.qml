import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts
import "Tints.js" as Tints

// A message to the team, with the technical details when the user leaves them on.
ApplicationWindow {
    id: window
    title: "Send Feedback"
    width: 420
    minimumHeight: 260
    property int preferredHeight: Math.ceil(column.implicitHeight) + 40
    property var t: feedback.texts
    property var v: feedback.view
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14
        ColumnLayout {
            visible: v.sent
            spacing: 10
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            Text { Accessible.ignored: true; text: "\u2714"; color: "#2fa84f"; font.pointSize: Fonts.pt(40); Layout.alignment: Qt.AlignHCenter }
            Text { Accessible.role: Accessible.Heading; Accessible.name: text; text: t.thanks; font.pointSize: Fonts.pt(18); font.weight: Font.DemiBold; color: palette.windowText; Layout.alignment: Qt.AlignHCenter }
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                text: t.thanksText
                color: palette.placeholderText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Button { text: t.done; highlighted: true; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 6; onClicked: feedback.close(); FocusRing {} }
        }
        ColumnLayout {
            visible: !v.sent
            spacing: 14
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text { Accessible.role: Accessible.Heading; Accessible.name: text; text: t.feedbackTitle; font.bold: true; font.pointSize: Fonts.pt(15); color: palette.windowText }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.feedbackText; color: palette.placeholderText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Rectangle {
                Layout.fillWidth: true
                // Shorter on a small screen rather than pushing the buttons out of the window.
                Layout.preferredHeight: 150
                Layout.minimumHeight: 60
                Layout.fillHeight: true
                radius: 8
                color: palette.base
                border.color: message.activeFocus ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.4)
                border.width: message.activeFocus ? 2 : 1
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 6
                    TextArea {
                        id: message
                        objectName: "feedbackMessage"
                        // Named by the text above it, which asks for the message.
                        Accessible.name: t.feedbackTitle
                        Accessible.description: t.feedbackText
                        text: v.message
                        wrapMode: TextEdit.Wrap
                        background: null
                        focus: true
                        onTextChanged: if (text !== v.message) feedback.setMessage(text)
                        // Tab moves on, as in every other field; a message has no use for tabs.
                        Keys.onTabPressed: (event) => { includeDetails.forceActiveFocus(Qt.TabFocusReason); event.accepted = true }
                        Keys.onBacktabPressed: (event) => { (v.canSend ? send : cancel).forceActiveFocus(Qt.BacktabFocusReason); event.accepted = true }
                    }
                }
            }
            CheckBox { id: includeDetails; text: t.includeDetails; checked: v.includeDetails; onToggled: feedback.setIncludeDetails(checked); FocusRing {} }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.detailsText; font.pointSize: Fonts.pt(11); color: palette.placeholderText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: v.error.length > 0; text: v.error; color: Tints.red(palette); font.pointSize: Fonts.pt(13); wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; visible: !v.signedIn; text: t.signInToSend; color: palette.placeholderText; font.pointSize: Fonts.pt(13) }
            RowLayout {
                Layout.fillWidth: true
                BusyIndicator { visible: v.busy; running: v.busy && Window.window !== null && Window.window.visible; implicitWidth: 24; implicitHeight: 24 }
                Item { Layout.fillWidth: true }
                Button { id: cancel; text: t.cancel; onClicked: feedback.close(); FocusRing {} }
                Button {
                    id: send
                    FocusRing {}
                    text: t.send
                    highlighted: true
                    enabled: v.canSend
                    ToolTip.visible: hovered
                    ToolTip.text: t.sendHelp
                    onClicked: feedback.send()
                }
            }
        }
    }
    Shortcut { sequence: "Ctrl+Return"; onActivated: feedback.send() }
    Shortcut { sequence: "Escape"; onActivated: feedback.close() }
    Shortcut { sequences: ["Return", "Enter"]; enabled: v.sent; onActivated: feedback.close() }
    // The message takes what is typed the moment the window shows.
    function focusMessage() {
        if (!v.sent) message.forceActiveFocus(Qt.ActiveWindowFocusReason)
    }
    onVisibleChanged: if (visible) focusMessage()
    onActiveChanged: if (active && !activeFocusItem) focusMessage()
    Component.onCompleted: focusMessage()
}
