import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property var t: main.texts
    spacing: 28
    Header {
        iconSize: 104
        titleSize: 26
        title: t.welcomeTitle
        subtitle: t.welcomeSubtitle
    }
    ColumnLayout {
        spacing: 18
        Layout.fillWidth: true
        FeatureRow { glyph: "\u2601"; tint: palette.highlight; title: t.welcomeRow1Title; text: t.welcomeRow1Text }
        FeatureRow { glyph: "\u25a4"; tint: "#2fa84f"; title: t.welcomeRow2Title; text: t.welcomeRow2Text }
        FeatureRow { glyph: "\u26a1"; tint: "#f08c00"; title: t.welcomeRow3Title; text: t.welcomeRow3Text }
    }
    BigButton {
        id: start
        text: t.getStarted
        onClicked: main.getStarted()
    }
    LinkButton {
        objectName: "otherServer"
        text: t.serverLink
        Layout.alignment: Qt.AlignHCenter
        onClicked: main.showServerStep()
    }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) main.getStarted() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) main.getStarted() }
    Component.onCompleted: forceActiveFocus()
}
