import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

// The alert that answers "Lost Your Key?": shown while the model holds an answer for it.
Dialog {
    property var v: main.view
    property string shownAnswer
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: 340
    title: v.alertTitle
    visible: v.alertShown
    onAboutToShow: shownAnswer = v.alertAnswer
    onClosed: main.alertClosed(shownAnswer)
    contentItem: Text {
        Accessible.role: Accessible.Paragraph
        Accessible.name: text
        text: v.alertMessage
        wrapMode: Text.WordWrap
        color: palette.windowText
        font.pointSize: Fonts.pt(13)
    }
    footer: DialogButtonBox {
        Button { text: main.texts.cancel; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; FocusRing {} }
        Button {
            FocusRing {}
            text: v.alertAction
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        onAccepted: main.alertAction(shownAnswer)
    }
}
