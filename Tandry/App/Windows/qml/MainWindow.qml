import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main window: one screen at a time, chosen by the model.
ApplicationWindow {
    id: window
    title: "Tandry"
    width: 500
    minimumWidth: 500
    maximumWidth: 500
    minimumHeight: 240
    // What the screen needs; the placer keeps the window inside the screen and the screen
    // scrolls when the window is shorter.
    property int preferredHeight: screen === "launching" ? 320 : Math.ceil(content.implicitHeight) + 64
    property string screen: main.view.screen || "launching"
    readonly property var screens: ({
        "welcome": "Welcome.qml", "signIn": "SignIn.qml", "setup": "Setup.qml",
        "privateIntro": "PrivateIntro.qml", "recoveryKey": "RecoveryKey.qml", "typeBack": "TypeBack.qml",
        "unlock": "Unlock.qml", "letIn": "LetIn.qml", "home": "Home.qml", "server": "Server.qml"
    })
    // Each new private-files step gets a fresh screen (an unticked box, an empty field), even when
    // it shows on the same kind of screen as the step before.
    readonly property string screenFile: screens[screen] || ((screen === "appUpdate" || screen === "systemUpdate")
                                                              ? "Update.qml" : "")
    readonly property string screenKey: screenFile + "#" + (main.view.stepSerial || 0)
    onScreenKeyChanged: {
        loader.source = ""
        loader.source = screenFile
    }
    // Says each new status to a screen reader wherever its focus is. This Qt has no announcement
    // event: the status shows anew as a notification, which screen readers read out when it shows.
    component Announcer: Item {
        id: announcer
        property string text
        property bool ready: false
        width: 1; height: 1
        Accessible.role: Accessible.Notification
        Accessible.name: ""
        Component.onCompleted: { Accessible.name = text; ready = true }
        onTextChanged: {
            if (!ready || text === "") return
            visible = false
            Accessible.name = text
            Qt.callLater(() => { announcer.visible = true })
        }
    }
    Announcer { text: main.view.statusTitle || "" }
    // Closes the window as in this desktop's own apps (the app stays in the tray).
    Shortcut { sequences: [StandardKey.Close]; onActivated: window.close() }
    BusyIndicator { anchors.centerIn: parent; visible: window.screen === "launching"; running: visible && window.visible }
    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 64
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
        Item {
            id: content
            x: 32
            y: 32
            width: scroller.width - 64
            implicitHeight: loader.item ? loader.item.implicitHeight : 0
            height: implicitHeight
            Loader {
                id: loader
                objectName: "screen"
                width: parent.width
                opacity: 0
                focus: true
                Component.onCompleted: source = window.screenFile
                onLoaded: {
                    drawnWatch.screen = window.screen
                    if (window.screen === "systemUpdate") item.system = true
                    scroller.contentY = 0
                    // A screen that changes in front of the user fades in; a window that opens
                    // shows its screen at once, in its first frame.
                    if (!window.visible) {
                        fade.stop()
                        opacity = 1
                        return
                    }
                    opacity = 0
                    fade.restart()
                }
                NumberAnimation { id: fade; target: loader; property: "opacity"; to: 1; duration: 250 }
            }
        }
    }
    // Logs a new screen once it is drawn: what scripts wait for before they click in it.
    Connections {
        id: drawnWatch
        property string screen: ""
        target: window
        enabled: screen !== ""
        function onFrameSwapped() {
            main.screenDrawn(screen)
            screen = ""
        }
    }
    // The focused control stays in sight when the screen scrolls.
    onActiveFocusItemChanged: {
        const item = activeFocusItem
        if (!item || scroller.contentHeight <= scroller.height) return
        const p = item.mapToItem(scroller.contentItem, 0, 0)
        if (p.y < scroller.contentY) scroller.contentY = Math.max(0, p.y - 12)
        else if (p.y + item.height > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, p.y + item.height - scroller.height + 12)
    }
}
