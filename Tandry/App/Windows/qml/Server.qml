import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

// "Use another server…": the address, checked with the server before it is kept.
ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { iconSize: 72; title: t.serverTitle; subtitle: t.serverMessage }
    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        Text {
            text: t.serverField
            color: palette.windowText
            font.pointSize: Fonts.pt(13)
        }
        TextField {
            id: field
            objectName: "serverField"
            Layout.fillWidth: true
            placeholderText: t.serverPlaceholder
            // Read-only, not disabled, while the check runs: the field keeps the focus for a retry.
            readOnly: v.serverChecking
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            font.pointSize: Fonts.pt(14)
            selectByMouse: true
            Accessible.name: t.serverField
            Accessible.description: t.serverMessage
            onAccepted: main.useServer(text)
            FocusRing { forAnyFocus: true }
        }
        ErrorText {
            objectName: "serverError"
            text: v.serverError
            horizontalAlignment: Text.AlignLeft
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        BigButton {
            objectName: "serverUse"
            enabled: !v.serverChecking && field.text.trim().length > 0
            text: v.serverChecking ? t.serverChecking : t.serverUse
            onClicked: main.useServer(field.text)
            BusyIndicator {
                visible: v.serverChecking
                running: v.serverChecking && Window.window !== null && Window.window.visible
                width: 24; height: 24
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 12
            }
        }
        RowLayout {
            spacing: 16
            Layout.alignment: Qt.AlignHCenter
            LinkButton { visible: v.serverChosen; text: t.serverDefault; onClicked: main.useDefaultServer() }
            LinkButton { objectName: "serverCancel"; text: t.cancel; onClicked: main.leaveServerStep() }
        }
    }
    Keys.onEscapePressed: main.leaveServerStep()
    // Filled once with the server in use: a binding would wipe what was typed at every change
    // of the view (a refusal, the check's start and end).
    Component.onCompleted: {
        field.text = v.serverAddress
        field.forceActiveFocus()
    }
}
