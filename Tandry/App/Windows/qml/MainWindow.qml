import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main window: one screen at a time, chosen by the model.
ApplicationWindow {
    id: window
    title: "Tandry"
    width: 500
    height: Math.max(320, content.implicitHeight + 64)
    minimumWidth: 500
    maximumWidth: 500
    property string screen: main.view.screen || "launching"
    readonly property var screens: ({
        "welcome": "Welcome.qml", "signIn": "SignIn.qml", "setup": "Setup.qml",
        "privateIntro": "PrivateIntro.qml", "recoveryKey": "RecoveryKey.qml", "typeBack": "TypeBack.qml",
        "unlock": "Unlock.qml", "letIn": "LetIn.qml", "home": "Home.qml"
    })
    Item {
        id: content
        anchors.fill: parent
        anchors.margins: 32
        implicitHeight: loader.item ? loader.item.implicitHeight : 0
        BusyIndicator { anchors.centerIn: parent; visible: window.screen === "launching"; running: visible }
        Loader {
            id: loader
            width: parent.width
            opacity: 0
            source: window.screens[window.screen] || ((window.screen === "appUpdate" || window.screen === "systemUpdate")
                    ? "Update.qml" : "")
            onLoaded: {
                if (window.screen === "systemUpdate") item.system = true
                opacity = 0
                fade.restart()
            }
            NumberAnimation { id: fade; target: loader; property: "opacity"; to: 1; duration: 250 }
        }
    }
}
