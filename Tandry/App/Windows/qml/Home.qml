import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts
import "Tints.js" as Tints

// The drive's status, its set-up while it is not connected, and notices.
ColumnLayout {
    property var t: main.texts
    property var v: main.view
    spacing: 16
    function tint(name) {
        return name === "red" ? Tints.red(palette) : name === "orange" ? "#e07b00" : name === "green" ? "#2fa84f"
             : name === "accent" ? palette.highlight : palette.placeholderText
    }
    RowLayout {
        spacing: 16
        Layout.fillWidth: true
        AppIcon { size: 64; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text { Accessible.role: Accessible.Heading; Accessible.name: text; text: t.appName; font.pointSize: Fonts.pt(20); font.weight: Font.DemiBold; color: palette.windowText }
            RowLayout {
                spacing: 6
                // Drawn from the app's own icons: the symbols fonts have for these are missing from
                // many desktops' fonts, which then show an empty box.
                Image { objectName: "statusIcon"; Accessible.ignored: true
                        source: v.statusIcon ? "image://icon/" + v.statusIcon + "/" + String(tint(v.statusColor)).substring(1) : ""
                        sourceSize: Qt.size(Fonts.pt(15) * 4 / 3, Fonts.pt(15) * 4 / 3) }
                Text {
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    objectName: "statusTitle"
                    text: v.statusTitle
                    color: palette.windowText
                    font.pointSize: Fonts.pt(14)
                    font.weight: Font.Medium
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                visible: v.statusDetail.length > 0
                text: v.statusDetail
                font.pointSize: Fonts.pt(13)
                color: palette.placeholderText
                maximumLineCount: 3
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Text {
                Accessible.role: Accessible.Paragraph
                Accessible.name: text
                objectName: "driveProblem"
                visible: v.driveProblem.length > 0
                text: v.driveProblem
                font.pointSize: Fonts.pt(13)
                color: palette.windowText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }
    // The one thing a person comes here for, at the size of every screen's main button.
    BigButton {
        id: openDrive
        objectName: "openDrive"
        text: t.openDrive
        enabled: v.canOpenDrive
        onClicked: main.openDrive()
    }
    GroupBox {
        visible: v.showsSetup
        title: t.setupSection
        Layout.fillWidth: true
        // A positioner, not a layout: see StepList.qml.
        Column {
            id: setupRows
            width: parent.width
            spacing: 8
            Repeater {
                model: v.homeRows
                delegate: RowLayout {
                    spacing: 12
                    width: setupRows.width
                    Text {
                        Accessible.ignored: true
                        text: modelData.done ? "\u2714" : "\u25cb"
                        color: modelData.done ? "#2fa84f" : palette.placeholderText
                        font.pointSize: Fonts.pt(18)
                    }
                    ColumnLayout {
                        spacing: 1
                        Layout.fillWidth: true
                        Text {
                            Accessible.role: Accessible.Paragraph
                            Accessible.name: text
                            text: modelData.title
                            font.pointSize: Fonts.pt(13)
                            color: modelData.done ? palette.placeholderText : palette.windowText
                            Layout.fillWidth: true
                        }
                        TextEdit {
                            Accessible.role: Accessible.Paragraph
                            Accessible.name: text
                            visible: modelData.detail.length > 0
                            text: modelData.detail
                            readOnly: true
                            selectByMouse: true
                            font.pointSize: Fonts.pt(11)
                            color: palette.placeholderText
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                    Button {
                        FocusRing {}
                        visible: modelData.button.length > 0
                        text: modelData.button
                        onClicked: modelData.action === 2 ? main.enterKey()
                                 : modelData.action === 3 ? main.connectDrive() : main.checkAgain()
                    }
                }
            }
        }
    }
    GroupBox {
        visible: v.keyInside.length > 0
        Layout.fillWidth: true
        RowLayout {
            width: parent.width
            spacing: 12
            Text { Accessible.ignored: true; text: "\u25a3"; font.pointSize: Fonts.pt(18); color: palette.highlight }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.keyInsideTitle; font.pointSize: Fonts.pt(13); color: palette.windowText }
                Text {
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    text: v.keyInside
                    font.pointSize: Fonts.pt(11)
                    color: palette.placeholderText
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            ColumnLayout {
                spacing: 6
                Button { text: t.showInFiles; onClicked: main.showKeyFile(); FocusRing {} }
                Button { text: t.ok; onClicked: main.acknowledgeKeyFiles(); FocusRing {} }
            }
        }
    }
    Text {
        Accessible.ignored: true
        visible: v.error.length > 0
        text: "\u26a0 " + v.error
        color: Tints.red(palette)
        font.pointSize: Fonts.pt(13)
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && v.canOpenDrive) main.openDrive() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && v.canOpenDrive) main.openDrive() }
    Component.onCompleted: forceActiveFocus()
}
