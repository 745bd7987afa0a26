import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A message to the team, with the technical details when the user leaves them on.
ApplicationWindow {
    title: "Send Feedback"
    width: 420
    height: column.implicitHeight + 40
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
            Text { text: "\u2714"; color: "#2fa84f"; font.pixelSize: 40; Layout.alignment: Qt.AlignHCenter }
            Text { text: t.thanks; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.windowText; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: t.thanksText
                color: palette.placeholderText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Button { text: t.done; highlighted: true; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 6; onClicked: feedback.close() }
        }
        ColumnLayout {
            visible: !v.sent
            spacing: 14
            Layout.fillWidth: true
            Text { text: t.feedbackTitle; font.bold: true; font.pixelSize: 15; color: palette.windowText }
            Text { text: t.feedbackText; color: palette.placeholderText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Rectangle {
                Layout.fillWidth: true
                height: 150
                radius: 8
                color: palette.base
                border.color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 6
                    TextArea {
                        objectName: "feedbackMessage"
                        text: v.message
                        wrapMode: TextEdit.Wrap
                        background: null
                        focus: true
                        onTextChanged: if (text !== v.message) feedback.setMessage(text)
                    }
                }
            }
            CheckBox { text: t.includeDetails; checked: v.includeDetails; onToggled: feedback.setIncludeDetails(checked) }
            Text { text: t.detailsText; font.pixelSize: 11; color: palette.placeholderText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Text { visible: v.error.length > 0; text: v.error; color: "#d12f2f"; font.pixelSize: 13; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Text { visible: !v.signedIn; text: t.signInToSend; color: palette.placeholderText; font.pixelSize: 13 }
            RowLayout {
                Layout.fillWidth: true
                BusyIndicator { visible: v.busy; running: v.busy; implicitWidth: 24; implicitHeight: 24 }
                Item { Layout.fillWidth: true }
                Button { text: t.cancel; onClicked: feedback.close() }
                Button {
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
}
