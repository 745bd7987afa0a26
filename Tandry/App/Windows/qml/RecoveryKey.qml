import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    property bool saved: false
    spacing: 20
    Header { title: t.keyTitle; subtitle: t.keySubtitle }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 32
        radius: 14
        color: "transparent"
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
        ColumnLayout {
            id: box
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
            TextEdit {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                objectName: "keyText"
                text: v.keyDisplay
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                font.pointSize: Fonts.pt(15)
                color: palette.windowText
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Button { text: t.copyKey; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.copyKey(); FocusRing {} }
                Button { text: t.saveAsPdf; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.saveKeyPdf(); FocusRing {} }
                Button { text: t.print; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.printKey(); FocusRing {} }
            }
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                visible: v.copied
                text: t.keyCopied
                font.pointSize: Fonts.pt(13)
                color: palette.placeholderText
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
    CheckBox {
        text: t.keySavedCheck
        checked: saved
        onToggled: saved = checked
        Layout.fillWidth: true
        FocusRing {}
    }
    ErrorText { text: v.privacyError }
    BigButton {
        text: t.continue
        enabled: saved && !v.privacyBusy
        onClicked: main.keySaved()
    }
    LinkButton {
        visible: v.holding
        enabled: !v.privacyBusy
        text: t.notNow
        Layout.alignment: Qt.AlignHCenter
        onClicked: main.notNow()
    }
    // Continue is the default action; Escape is Not Now. Only a fresh press counts: a key held
    // down from the screen before must not run on into this one.
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && saved && !v.privacyBusy) main.keySaved() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && saved && !v.privacyBusy) main.keySaved() }
    Keys.onEscapePressed: if (!v.privacyBusy) main.notNow()
    Component.onCompleted: { main.keyScreenShown(); forceActiveFocus() }
}
