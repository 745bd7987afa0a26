import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { iconSize: 88; title: t.signInTitle; subtitle: t.signInSubtitle }
    ErrorText { text: v.error }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        BigButton {
            enabled: !v.busy
            text: v.busy ? t.signInWaiting : t.signInButton
            onClicked: main.signIn()
            BusyIndicator {
                visible: v.busy
                // Not while the window is hidden: a running animation wakes the app every frame.
                running: v.busy && Window.window !== null && Window.window.visible
                width: 24; height: 24
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 12
            }
        }
        LinkButton {
            visible: v.busy
            text: t.cancel
            Layout.alignment: Qt.AlignHCenter
            onClicked: main.cancelSignIn()
        }
    }
    Text {
        visible: v.serverNote.length > 0
        text: v.serverNote
        color: palette.placeholderText
        font.pointSize: Fonts.pt(12)
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: 4
        Layout.alignment: Qt.AlignHCenter
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.newToTandry; color: palette.placeholderText; font.pointSize: Fonts.pt(13) }
        LinkButton { text: t.createAccount; onClicked: main.createAccount() }
    }
    LinkButton {
        objectName: "otherServer"
        visible: !v.busy
        text: t.serverLink
        Layout.alignment: Qt.AlignHCenter
        onClicked: main.showServerStep()
    }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) main.signIn() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) main.signIn() }
    Keys.onEscapePressed: if (v.busy) main.cancelSignIn()
    Component.onCompleted: forceActiveFocus()
}
