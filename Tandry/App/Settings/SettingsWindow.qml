// The Settings window: General, Storage, Encryption (when the account knows it) and Account.
// Every value and text comes from `settings` (the C++ adapter); changes take effect at once.
import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Controls.Fusion

ApplicationWindow {
    id: root
    title: "Settings"
    width: 480
    minimumWidth: 420
    minimumHeight: 300
    // The tab's content; the placer fits the window inside the screen and the page scrolls.
    property int preferredHeight: Math.max(360, Math.ceil(page.implicitHeight) + bar.height + 24)
    visible: false
    readonly property var t: settings.texts
    // Dimmed text, and the boxes' colours, from the palette: light or dark as the desktop is.
    readonly property color dim: palette.placeholderText
    // Red for what signs out or turns off: lighter on a dark window, to be read on its buttons.
    readonly property color danger: palette.window.hslLightness < 0.5 ? "#ff6b5f" : "#c62828"
    // Text sizes follow the desktop's font: `n` on the scale where the body text is 13.
    function pt(n) {
        const base = Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
        return base * n / 13
    }

    // Where the keyboard is: a ring around the control focused from the keyboard.
    component FocusRing: Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: root.palette.highlight
        z: 100
        visible: parent.enabled && !!parent.visualFocus
    }

    // A section: an optional header, rows in a rounded box, an optional footer.
    component Section: ColumnLayout {
        property string header: ""
        property string footer: ""
        property color footerColor: root.dim
        property string problem: ""  // in red above the footer
        default property alias rows: box.children
        Layout.fillWidth: true
        spacing: 4
        Text { Accessible.role: Accessible.Heading; Accessible.name: text; visible: header.length > 0; text: header; font.bold: true; font.pointSize: root.pt(12); color: root.dim; Layout.leftMargin: 4 }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: box.implicitHeight + 12
            radius: 8
            color: root.palette.base
            border.color: root.palette.midlight
            ColumnLayout { id: box; x: 12; y: 6; width: parent.width - 24; spacing: 6 }
        }
        Text {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            visible: problem.length > 0
            text: problem
            wrapMode: Text.WordWrap
            color: root.danger
            font.pointSize: root.pt(11)
            Layout.fillWidth: true
            Layout.leftMargin: 4
        }
        Text {
            Accessible.role: Accessible.Paragraph
            Accessible.name: text
            visible: footer.length > 0
            text: footer
            wrapMode: Text.WordWrap
            color: footerColor
            font.pointSize: root.pt(11)
            Layout.fillWidth: true
            Layout.leftMargin: 4
        }
    }
    component RowLabel: Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; Layout.fillWidth: true; elide: Text.ElideRight }

    // The highlighted tab is always the shown page's: both follow `settings.tab` alone.
    function tabIndex() {
        const tabs = settings.tabs
        for (let i = 0; i < tabs.length; ++i)
            if (tabs[i].identifier === settings.tab) return i
        return -1
    }
    // Arrows move along the tabs from the one with the focus (Tab may have moved it off the
    // selected one), as in any tab bar.
    function stepTab(from, by) {
        const tabs = settings.tabs
        const next = Math.max(0, Math.min(tabs.length - 1, from + by))
        if (next < 0 || next >= tabs.length) return
        settings.tab = tabs[next].identifier
        const button = bar.itemAt(next)
        if (button) button.forceActiveFocus(Qt.TabFocusReason)
    }
    header: TabBar {
        id: bar
        objectName: "tabs"
        function sync() { currentIndex = root.tabIndex() }
        Component.onCompleted: sync()
        Connections {
            target: settings
            function onTabChanged() { Qt.callLater(bar.sync) }
            function onAccountChanged() { Qt.callLater(bar.sync) }
        }
        Repeater {
            model: settings.tabs
            delegate: TabButton {
                required property var modelData
                required property int index
                text: modelData.label
                onClicked: settings.tab = modelData.identifier
                Keys.onLeftPressed: root.stepTab(index, -1)
                Keys.onRightPressed: root.stepTab(index, 1)
                FocusRing {}
            }
        }
    }
    Shortcut { sequences: [StandardKey.Close]; onActivated: root.close() }
    // Escape closes Settings, unless a question is open: then it answers Cancel.
    Shortcut {
        sequence: "Escape"
        enabled: !freeUp.visible && !confirmOffDialog.visible && !confirmNewKeyDialog.visible && !signOutConfirm.visible && !serverConfirm.visible
        onActivated: root.close()
    }

    ScrollView {
        anchors.fill: parent
        anchors.margins: 12
        contentWidth: availableWidth
        ColumnLayout {
            id: page
            width: parent.width
            spacing: 14

            // ---- General ----
            ColumnLayout {
                objectName: "generalPage"
                visible: settings.tab === "general"
                Layout.fillWidth: true
                spacing: 14
                Section {
                    footer: t.openAtLoginFooter
                    RowLayout {
                        RowLabel { text: t.openAtLoginTitle }
                        Switch { objectName: "openAtLogin"; Accessible.name: t.openAtLoginTitle; checked: settings.openAtLogin; onToggled: settings.setOpenAtLogin(checked); FocusRing {} }
                    }
                }
                Section {
                    header: t.uploadsHeader
                    footer: t.uploadsFooter
                    RowLayout {
                        RowLabel { text: t.uploadSpeedTitle }
                        ComboBox {
                            FocusRing {}
                            objectName: "uploadSpeed"
                            Accessible.name: t.uploadSpeedTitle
                            implicitWidth: 190
                            model: settings.limitTitles
                            currentIndex: settings.limitIndex
                            displayText: currentIndex < 0 ? "" : currentText
                            onActivated: (index) => settings.setLimitIndex(index)
                        }
                    }
                }
                Section {
                    header: t.appearanceHeader
                    footer: t.driveIconFooter
                    RowLayout {
                        RowLabel { text: t.driveIconTitle }
                        ComboBox {
                            FocusRing {}
                            implicitWidth: 190
                            model: t.iconTitles
                            Accessible.name: t.driveIconTitle
                            currentIndex: settings.iconIndex
                            onActivated: (index) => settings.setIconIndex(index)
                        }
                    }
                }
                Section {
                    header: t.searchHeader
                    footer: t.searchFooter
                    RowLayout {
                        RowLabel { text: t.searchTitle }
                        Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.searchShortcut; color: root.dim }
                    }
                }
                Section {
                    header: t.updatesHeader
                    RowLayout { RowLabel { text: settings.versionText } }
                }
                Section {
                    header: t.privacyHeader
                    footer: t.errorReportsFooter
                    RowLayout {
                        RowLabel { text: t.errorReportsTitle }
                        Switch { objectName: "errorReports"; Accessible.name: t.errorReportsTitle; checked: settings.sendsErrorReports; onToggled: settings.setSendsErrorReports(checked); FocusRing {} }
                    }
                }
            }

            // ---- Storage ----
            Section {
                objectName: "storagePage"
                visible: settings.tab === "storage"
                header: t.storageHeader
                footer: t.storageFooter
                RowLayout {
                    RowLabel { text: t.limitTitle }
                    ComboBox {
                        FocusRing {}
                        implicitWidth: 150
                        model: settings.cacheTitles
                        Accessible.name: t.limitTitle
                        currentIndex: settings.cacheIndex
                        onActivated: (index) => settings.setCacheIndex(index)
                    }
                }
                RowLayout {
                    RowLabel { text: t.usingNowTitle }
                    Text { Accessible.role: Accessible.Paragraph; Accessible.name: t.usingNowTitle + " " + text; text: settings.usingNow; color: root.dim }
                }
                RowLayout {
                    RowLabel { text: t.freeUpTitle }
                    Button { text: t.freeUpButton; Accessible.description: t.freeUpTitle; enabled: settings.canFreeUp; onClicked: freeUp.open(); FocusRing {} }
                }
            }

            // ---- Encryption ----
            ColumnLayout {
                objectName: "privacyPage"
                visible: settings.tab === "privacy"
                Layout.fillWidth: true
                spacing: 14
                Section {
                    footer: t.encryptionFooter
                    problem: settings.privacyError
                    RowLayout {
                        RowLabel { text: t.encryptionTitle }
                        Switch {
                            id: encryptionSwitch
                            FocusRing {}
                            objectName: "encryptionSwitch"
                            Accessible.name: t.encryptionTitle
                            checked: settings.encryptionOn
                            enabled: settings.encryptionSwitchEnabled
                            // The account decides: the switch goes back to what it says until it changes.
                            onToggled: {
                                settings.flipEncryption(checked)
                                checked = Qt.binding(function() { return settings.encryptionOn })
                            }
                        }
                    }
                    RowLayout {
                        RowLabel { text: t.statusTitle }
                        ColumnLayout {
                            spacing: 2
                            RowLayout {
                                Layout.alignment: Qt.AlignRight
                                Text { Accessible.ignored: true; visible: settings.privacyCheck; text: "\u2713"; color: "#1f9d55"; font.bold: true }
                                Text { color: root.palette.windowText; objectName: "privacyStatus"; Accessible.role: Accessible.Paragraph; Accessible.name: t.statusTitle + " " + text; text: settings.privacyStatus }
                            }
                            Text {
                                Accessible.role: Accessible.Paragraph
                                Accessible.name: text
                                visible: settings.privacyDetail.length > 0
                                Layout.alignment: Qt.AlignRight
                                text: settings.privacyDetail
                                font.pointSize: root.pt(11)
                                color: root.dim
                            }
                        }
                    }
                }
                Section {
                    header: t.recoveryHeader
                    footer: t.recoveryFooter
                    RowLayout {
                        RowLabel { text: t.recoveryTitle }
                        Text { Accessible.ignored: true; visible: settings.recoverySaved; text: "\u2713"; color: "#1f9d55"; font.bold: true }
                        Text { Accessible.role: Accessible.Paragraph; Accessible.name: t.recoveryTitle + " " + text; text: settings.recoverySaved ? t.savedText : t.notSavedText; color: root.dim }
                    }
                    RowLayout {
                        RowLabel { text: t.lostTitle }
                        Button {
                            objectName: "newKey"
                            FocusRing {}
                            text: t.newKeyButton
                            enabled: settings.newKeyEnabled
                            onClicked: settings.askNewKey()
                        }
                    }
                }
            }

            // ---- Account ----
            ColumnLayout {
                objectName: "accountPage"
                visible: settings.tab === "account"
                Layout.fillWidth: true
                spacing: 14
                Section {
                    visible: !settings.hasAccount
                    Text { Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.notSignedIn; color: root.dim }
                }
                Section {
                    visible: settings.hasAccount
                    footer: t.accountFooter
                    RowLayout {
                        RowLabel { text: t.emailTitle }
                        Text { Accessible.role: Accessible.Paragraph; Accessible.name: t.emailTitle + " " + text; text: settings.email; color: root.dim }
                    }
                    RowLayout {
                        RowLabel { text: t.accountTitle }
                        Button { text: t.openButton; Accessible.description: t.accountTitle; onClicked: settings.openAccountPage(); FocusRing {} }
                    }
                }
                Section {
                    objectName: "serverSection"
                    footer: t.serverFooter
                    RowLayout {
                        RowLabel { text: t.serverTitle }
                        Text {
                            objectName: "serverText"
                            Accessible.role: Accessible.Paragraph
                            Accessible.name: text
                            text: settings.serverText
                            color: root.dim
                            elide: Text.ElideMiddle
                            Layout.fillWidth: true
                        }
                    }
                    RowLayout {
                        Button {
                            objectName: "otherServer"
                            FocusRing {}
                            text: t.otherServerButton
                            enabled: !settings.signingOut
                            onClicked: {
                                serverConfirm.toDefault = false
                                if (settings.serverNeedsSignOut) serverConfirm.open()
                                else settings.changeServer(false)
                            }
                        }
                        Button {
                            objectName: "defaultServer"
                            FocusRing {}
                            visible: settings.serverChosen
                            text: t.defaultServerButton
                            enabled: !settings.signingOut
                            onClicked: {
                                serverConfirm.toDefault = true
                                if (settings.serverNeedsSignOut) serverConfirm.open()
                                else settings.changeServer(true)
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
                Section {
                    visible: settings.hasAccount
                    footer: settings.signOutProblem.length > 0 ? settings.signOutProblem : t.signOutFooter
                    footerColor: settings.signOutProblem.length > 0 ? "#d9730d" : root.dim
                    RowLayout {
                        Button {
                            objectName: "signOut"
                            FocusRing {}
                            text: t.signOutButton
                            enabled: !settings.signingOut
                            palette.buttonText: root.danger
                            onClicked: signOutConfirm.open()
                        }
                        BusyIndicator { visible: settings.signingOut; running: visible && Window.window !== null && Window.window.visible; implicitWidth: 22; implicitHeight: 22 }
                        Item { Layout.fillWidth: true }
                    }
                }
            }
        }
    }

    Dialog {
        id: freeUp
        anchors.centerIn: parent
        width: 380
        modal: true
        focus: true
        title: t.freeUpConfirmTitle
        Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.freeUpConfirmMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.freeUpConfirmButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: settings.removeRecentFiles()
    }
    Dialog {
        id: confirmOffDialog
        objectName: "confirmOff"
        anchors.centerIn: parent
        width: 380
        modal: true
        focus: true
        visible: settings.confirmOff
        title: t.confirmOffTitle
        Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.confirmOffMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.confirmOffButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; palette.buttonText: root.danger }
        }
        onAccepted: settings.turnOffEncryption()
        onRejected: settings.dismissPrivacyConfirmation()
    }
    Dialog {
        id: confirmNewKeyDialog
        objectName: "confirmNewKey"
        anchors.centerIn: parent
        width: 380
        modal: true
        focus: true
        visible: settings.confirmNewKey
        title: t.confirmNewKeyTitle
        Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.confirmNewKeyMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.confirmNewKeyButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: settings.makeNewKey()
        onRejected: settings.dismissPrivacyConfirmation()
    }
    Dialog {
        id: serverConfirm
        objectName: "serverConfirm"
        property bool toDefault: false
        anchors.centerIn: parent
        width: 380
        modal: true
        focus: true
        title: t.serverConfirmTitle
        Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.serverConfirmMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.serverConfirmButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; palette.buttonText: root.danger }
        }
        onAccepted: settings.changeServer(toDefault)
    }
    Dialog {
        id: signOutConfirm
        objectName: "signOutConfirm"
        anchors.centerIn: parent
        width: 380
        modal: true
        focus: true
        title: t.signOutConfirmTitle
        Text { color: root.palette.windowText; Accessible.role: Accessible.Paragraph; Accessible.name: text; text: t.signOutConfirmMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.signOutConfirmButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; palette.buttonText: root.danger }
        }
        onAccepted: settings.signOut()
    }
}
