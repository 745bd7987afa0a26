import QtQuick
import QtQuick.Layouts
import "Fonts.js" as Fonts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { title: t.letInTitle; subtitle: t.letInSubtitle }
    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        TextEdit {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            objectName: "letInCode"
            text: v.matchCode
            readOnly: true
            selectByMouse: true
            font.pointSize: Fonts.pt(40)
            font.weight: Font.DemiBold
            color: palette.windowText
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            text: v.letInText
            font.pointSize: Fonts.pt(13)
            color: palette.placeholderText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        LinkButton { visible: v.asksAgain; text: t.askAgain; Layout.alignment: Qt.AlignHCenter; onClicked: main.askAgain() }
    }
    ErrorText { text: v.privacyError }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        BigButton { prominent: false; text: t.useRecoveryKey; onClicked: main.useRecoveryKey() }
        RowLayout {
            spacing: 16
            Layout.alignment: Qt.AlignHCenter
            LinkButton { text: t.lostKey; enabled: !v.privacyBusy; onClicked: main.lostKey() }
            LinkButton { text: t.notNow; enabled: !v.privacyBusy; onClicked: main.notNow() }
        }
    }
    LostKeyAlert {}
    Keys.onEscapePressed: if (!v.privacyBusy) main.notNow()
    Component.onCompleted: forceActiveFocus()
}
