import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

// Another device of the user's asks to be let in to the private files.
ApplicationWindow {
    title: "Allow Device"
    width: 400
    property int preferredHeight: Math.ceil(column.implicitHeight) + 64
    property var t: allowDevice.texts
    property var v: allowDevice.view
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 32
        spacing: 22
        AppIcon { size: 72; Layout.alignment: Qt.AlignHCenter }
        ColumnLayout {
            visible: v.waiting
            spacing: 22
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Text {
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    text: t.allowTitle; font.pointSize: Fonts.pt(22); font.bold: true; color: palette.windowText
                    horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true
                }
                Text {
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    text: v.label; font.pointSize: Fonts.pt(16); color: palette.placeholderText
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                TextEdit {
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    objectName: "allowCode"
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
                    text: t.allowQuestion
                    color: palette.placeholderText
                    font.pointSize: Fonts.pt(13)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                text: t.allowWarning
                font.pointSize: Fonts.pt(13)
                color: palette.placeholderText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            ErrorText { text: v.error }
            RowLayout {
                spacing: 12
                enabled: !v.busy
                Layout.fillWidth: true
                Button { text: t.dontAllow; Layout.fillWidth: true; onClicked: allowDevice.deny(); FocusRing {} }
                Button { objectName: "allowButton"; text: t.allow; highlighted: true; Layout.fillWidth: true; onClicked: allowDevice.allow(); FocusRing {} }
            }
        }
        ColumnLayout {
            visible: !v.waiting
            spacing: 16
            Layout.fillWidth: true
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                text: v.error
                color: palette.placeholderText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Button { text: t.ok; highlighted: true; Layout.alignment: Qt.AlignHCenter; onClicked: allowDevice.ok(); FocusRing {} }
        }
    }
    Shortcut { sequence: "Escape"; onActivated: close() }
    Shortcut { sequences: ["Return", "Enter"]; onActivated: v.waiting ? (v.busy ? undefined : allowDevice.allow()) : allowDevice.ok() }
}
