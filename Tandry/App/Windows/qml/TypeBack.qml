import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { title: t.typeBackTitle; subtitle: t.typeBackSubtitle }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        KeyField {
            id: field
            objectName: "typeBackField"
            Accessible.name: t.typeBackTitle
            focus: true
            onSubmitted: (typed) => main.confirmKey(typed)
        }
        ErrorText { text: v.privacyError }
    }
    ColumnLayout {
        spacing: 10
        Layout.fillWidth: true
        BigButton {
            text: t.turnOnEncryption
            enabled: main.hasKeyText(field.text) && !v.privacyBusy
            onClicked: main.confirmKey(field.text)
        }
        LinkButton {
            text: t.showKeyAgain
            enabled: !v.privacyBusy
            Layout.alignment: Qt.AlignHCenter
            onClicked: main.showKeyAgain()
        }
    }
    Component.onCompleted: field.forceActiveFocus()
}
