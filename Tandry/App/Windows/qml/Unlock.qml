import QtQuick
import QtQuick.Layouts
import "Fonts.js" as Fonts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { title: t.unlockTitle; subtitle: t.unlockSubtitle }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        KeyField {
            id: field
            objectName: "unlockField"
            Accessible.name: t.unlockTitle
            focus: true
            onSubmitted: (typed) => main.unlock(typed)
        }
        ErrorText { text: v.privacyError }
    }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        BigButton {
            text: t.unlock
            enabled: main.hasKeyText(field.text) && !v.privacyBusy
            onClicked: main.unlock(field.text)
        }
        Text {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            text: t.unlockHint
            font.pointSize: Fonts.pt(11)
            color: palette.placeholderText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 16
            Layout.alignment: Qt.AlignHCenter
            LinkButton { visible: v.showsBack; text: t.back; onClicked: main.back() }
            LinkButton { text: t.lostKey; enabled: !v.privacyBusy; onClicked: main.lostKey() }
            LinkButton { text: t.notNow; enabled: !v.privacyBusy; onClicked: main.notNow() }
        }
    }
    LostKeyAlert {}
    Keys.onEscapePressed: if (!v.privacyBusy) main.notNow()
    Component.onCompleted: field.forceActiveFocus()
}
