import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 28
    Header { iconSize: 104; titleSize: 26; title: t.introTitle; subtitle: t.introSubtitle }
    ColumnLayout {
        spacing: 18
        Layout.fillWidth: true
        FeatureRow { glyph: "\u25a3"; tint: palette.highlight; title: t.introRow1Title; text: t.introRow1Text }
        FeatureRow { glyph: "\u26a1"; tint: "#f08c00"; title: t.introRow2Title; text: t.introRow2Text }
        FeatureRow { glyph: "\u2726"; tint: "#2fa84f"; title: t.introRow3Title; text: t.introRow3Text }
    }
    ErrorText { text: v.privacyError }
    BigButton { text: t.continue; enabled: !v.privacyBusy; onClicked: main.turnOn() }
    LinkButton {
        visible: v.holding
        enabled: !v.privacyBusy
        text: t.notNow
        Layout.alignment: Qt.AlignHCenter
        onClicked: main.notNow()
    }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && !v.privacyBusy) main.turnOn() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && !v.privacyBusy) main.turnOn() }
    Keys.onEscapePressed: if (v.holding && !v.privacyBusy) main.notNow()
    Component.onCompleted: forceActiveFocus()
}
