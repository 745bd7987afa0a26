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
    height: Math.min(760, Math.max(360, page.implicitHeight + bar.height + 24))
    visible: false
    readonly property var t: settings.texts
    readonly property color dim: "#6b7079"

    // A section: an optional header, rows in a rounded box, an optional footer.
    component Section: ColumnLayout {
        property string header: ""
        property string footer: ""
        property color footerColor: root.dim
        property string problem: ""  // in red above the footer
        default property alias rows: box.children
        Layout.fillWidth: true
        spacing: 4
        Label { visible: header.length > 0; text: header; font.bold: true; font.pixelSize: 12; color: root.dim; Layout.leftMargin: 4 }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: box.implicitHeight + 12
            radius: 8
            color: "#ffffff"
            border.color: "#dcdfe3"
            ColumnLayout { id: box; x: 12; y: 6; width: parent.width - 24; spacing: 6 }
        }
        Label {
            visible: problem.length > 0
            text: problem
            wrapMode: Text.WordWrap
            color: "#c62828"
            font.pixelSize: 11
            Layout.fillWidth: true
            Layout.leftMargin: 4
        }
        Label {
            visible: footer.length > 0
            text: footer
            wrapMode: Text.WordWrap
            color: footerColor
            font.pixelSize: 11
            Layout.fillWidth: true
            Layout.leftMargin: 4
        }
    }
    component RowLabel: Label { Layout.fillWidth: true; elide: Text.ElideRight }

    header: TabBar {
        id: bar
        Repeater {
            model: settings.tabs
            delegate: TabButton {
                required property var modelData
                text: modelData.label
                checked: settings.tab === modelData.identifier
                onClicked: settings.tab = modelData.identifier
            }
        }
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
                visible: settings.tab === "general"
                Layout.fillWidth: true
                spacing: 14
                Section {
                    footer: t.openAtLoginFooter
                    RowLayout {
                        RowLabel { text: t.openAtLoginTitle }
                        Switch { objectName: "openAtLogin"; checked: settings.openAtLogin; onToggled: settings.setOpenAtLogin(checked) }
                    }
                }
                Section {
                    header: t.uploadsHeader
                    footer: t.uploadsFooter
                    RowLayout {
                        RowLabel { text: t.uploadSpeedTitle }
                        ComboBox {
                            objectName: "uploadSpeed"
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
                            implicitWidth: 190
                            model: t.iconTitles
                            currentIndex: settings.iconIndex
                            onActivated: (index) => settings.setIconIndex(index)
                        }
                    }
                }
                Section {
                    header: t.searchHeader
                    RowLayout {
                        RowLabel { text: t.searchTitle }
                        Label { text: t.searchShortcut; color: root.dim }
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
                        Switch { objectName: "errorReports"; checked: settings.sendsErrorReports; onToggled: settings.setSendsErrorReports(checked) }
                    }
                }
            }

            // ---- Storage ----
            Section {
                visible: settings.tab === "storage"
                header: t.storageHeader
                footer: t.storageFooter
                RowLayout {
                    RowLabel { text: t.limitTitle }
                    ComboBox {
                        implicitWidth: 150
                        model: settings.cacheTitles
                        currentIndex: settings.cacheIndex
                        onActivated: (index) => settings.setCacheIndex(index)
                    }
                }
                RowLayout {
                    RowLabel { text: t.usingNowTitle }
                    Label { text: settings.usingNow; color: root.dim }
                }
                RowLayout {
                    RowLabel { text: t.freeUpTitle }
                    Button { text: t.freeUpButton; enabled: settings.canFreeUp; onClicked: freeUp.open() }
                }
            }

            // ---- Encryption ----
            ColumnLayout {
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
                            objectName: "encryptionSwitch"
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
                                Label { visible: settings.privacyCheck; text: "\u2713"; color: "#1f9d55"; font.bold: true }
                                Label { text: settings.privacyStatus; font.family: "monospace" }
                            }
                            Label {
                                visible: settings.privacyDetail.length > 0
                                Layout.alignment: Qt.AlignRight
                                text: settings.privacyDetail
                                font.pixelSize: 11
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
                        Label { visible: settings.recoverySaved; text: "\u2713"; color: "#1f9d55"; font.bold: true }
                        Label { text: settings.recoverySaved ? t.savedText : t.notSavedText; color: root.dim }
                    }
                    RowLayout {
                        RowLabel { text: t.lostTitle }
                        Button {
                            objectName: "newKey"
                            text: t.newKeyButton
                            enabled: settings.newKeyEnabled
                            onClicked: settings.askNewKey()
                        }
                    }
                }
            }

            // ---- Account ----
            ColumnLayout {
                visible: settings.tab === "account"
                Layout.fillWidth: true
                spacing: 14
                Section {
                    visible: !settings.hasAccount
                    Label { text: t.notSignedIn; color: root.dim }
                }
                Section {
                    visible: settings.hasAccount
                    footer: t.accountFooter
                    RowLayout {
                        RowLabel { text: t.emailTitle }
                        Label { text: settings.email; color: root.dim }
                    }
                    RowLayout {
                        RowLabel { text: t.accountTitle }
                        Button { text: t.openButton; onClicked: settings.openAccountPage() }
                    }
                }
                Section {
                    visible: settings.hasAccount
                    footer: settings.signOutProblem.length > 0 ? settings.signOutProblem : t.signOutFooter
                    footerColor: settings.signOutProblem.length > 0 ? "#d9730d" : root.dim
                    RowLayout {
                        Button {
                            objectName: "signOut"
                            text: t.signOutButton
                            enabled: !settings.signingOut
                            palette.buttonText: "#c62828"
                            onClicked: signOutConfirm.open()
                        }
                        BusyIndicator { visible: settings.signingOut; running: visible; implicitWidth: 22; implicitHeight: 22 }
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
        title: t.freeUpConfirmTitle
        Label { text: t.freeUpConfirmMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.freeUpConfirmButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: settings.removeRecentFiles()
    }
    Dialog {
        objectName: "confirmOff"
        anchors.centerIn: parent
        width: 380
        modal: true
        visible: settings.confirmOff
        title: t.confirmOffTitle
        Label { text: t.confirmOffMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.confirmOffButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; palette.buttonText: "#c62828" }
        }
        onAccepted: settings.turnOffEncryption()
        onRejected: settings.dismissPrivacyConfirmation()
    }
    Dialog {
        objectName: "confirmNewKey"
        anchors.centerIn: parent
        width: 380
        modal: true
        visible: settings.confirmNewKey
        title: t.confirmNewKeyTitle
        Label { text: t.confirmNewKeyMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.confirmNewKeyButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: settings.makeNewKey()
        onRejected: settings.dismissPrivacyConfirmation()
    }
    Dialog {
        id: signOutConfirm
        objectName: "signOutConfirm"
        anchors.centerIn: parent
        width: 380
        modal: true
        title: t.signOutConfirmTitle
        Label { text: t.signOutConfirmMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: t.signOutConfirmButton; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; palette.buttonText: "#c62828" }
        }
        onAccepted: settings.signOut()
    }
}
