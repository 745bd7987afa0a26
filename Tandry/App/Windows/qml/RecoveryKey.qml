import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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
                objectName: "keyText"
                text: v.keyDisplay
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                font.pixelSize: 15
                color: palette.windowText
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Button { text: t.copyKey; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.copyKey() }
                Button { text: t.saveAsPdf; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.saveKeyPdf() }
                Button { text: t.print; Layout.fillWidth: true; Layout.preferredWidth: 1; onClicked: main.printKey() }
            }
            Text {
                visible: v.copied
                text: t.keyCopied
                font.pixelSize: 13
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
    Keys.onReturnPressed: if (saved && !v.privacyBusy) main.keySaved()
    Component.onCompleted: { main.keyScreenShown(); forceActiveFocus() }
}
