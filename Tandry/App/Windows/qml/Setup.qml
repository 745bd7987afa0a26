import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 24
    Header { title: t.setupTitle; subtitle: v.setupText }
    StepList { steps: v.steps; keyBusy: v.privacyBusy }
    TextEdit {
        Accessible.role: Accessible.Paragraph
        Accessible.name: text
        visible: v.privacyError.length > 0
        text: v.privacyError
        readOnly: true
        selectByMouse: true
        font.pointSize: Fonts.pt(12)
        color: palette.placeholderText
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    ColumnLayout {
        visible: v.failedMessage.length > 0
        spacing: 8
        Layout.alignment: Qt.AlignHCenter
        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: v.failedMessage; font.pointSize: Fonts.pt(12); color: palette.placeholderText; wrapMode: Text.WordWrap }
        Button { text: t.tryAgain; Layout.alignment: Qt.AlignHCenter; onClicked: main.connectDrive(); FocusRing {} }
    }
}
