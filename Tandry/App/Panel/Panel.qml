import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import "Theme.js" as Theme

// The panel under the tray icon: status header and rows, then the command buttons. Files dragged
// over it show the drop targets at the top. Tab, Shift+Tab and the arrows walk its controls,
// Enter and Space press the one marked, Escape closes it.
Rectangle {
    id: root
    width: 244
    height: column.implicitHeight + 12
    color: Colours.background
    focus: true
    // The window's own colour shows wherever it is larger than the panel.
    Binding { target: root.Window.window; property: "color"; value: Colours.background; when: root.Window.window !== null }

    // While the pointer moves over the panel every row keeps at least the height it has, so that
    // a row getting shorter moves nothing under the pointer; leaving, or a click here, lets go.
    signal holdRows()
    signal releaseRows()
    HoverHandler {
        onHoveredChanged: {
            panel.setPointerInside(hovered)
            if (!hovered) root.releaseRows()
        }
        onPointChanged: if (hovered) {
            panel.setPointerInside(true)
            root.holdRows()
        }
    }
    Connections {
        target: panel
        function onActed() { root.releaseRows() }
        // What the keys were on may have gone with the change.
        function onRowKeysChanged() { root.syncRows() }
        function onRowsChanged() { Qt.callLater(root.keepFocus) }
        function onButtonsChanged() { Qt.callLater(root.keepFocus) }
        function onFlagsChanged() {
            root.syncRows()
            Qt.callLater(root.keepFocus)
        }
    }

    // The keys stay in the panel whatever goes, so that Escape always closes it: a control that
    // hides once pressed (Resume) or a row that ends hands the focus to its row, or else here. In
    // this Qt an item that hides keeps the focus: that is looked for after every change.
    // A row made anew (its item went and came back) is found again by its name.
    property Item lastRow: null
    property string lastRowName: ""
    readonly property Item keysAt: Window.activeFocusItem
    onKeysAtChanged: {
        if (!holdsKeys(keysAt)) {
            Qt.callLater(keepFocus)
            return
        }
        let row = null
        for (let at = keysAt; at && !row; at = at.parent)
            if (at.keyRow === true) row = at
        lastRow = row
        lastRowName = row ? row.objectName : ""
    }
    // Where the keys may rest: the panel itself or a control Tab reaches (a row's item that went
    // hands them to the loader that held it).
    function holdsKeys(item) {
        return !!item && item.visible && (item === root || item.activeFocusOnTab) && inPanel(item)
    }
    function keepFocus() {
        const w = root.Window.window
        if (!w || !w.visible || holdsKeys(w.activeFocusItem)) return
        if (inPanel(lastRow) && lastRow.takeFocus()) return
        const again = lastRowName !== "" ? named(root, lastRowName) : null
        if (again && again.takeFocus()) return
        root.forceActiveFocus()
    }
    // A row made anew leaves its old item on its way out, no longer under the panel.
    function inPanel(item) {
        for (let at = item; at; at = at.parent)
            if (at === root) return true
        return false
    }
    function named(item, name) {
        if (item.objectName === name && item.keyRow === true) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = named(item.children[i], name)
            if (found) return found
        }
        return null
    }

    // The rows' items, by key: those that went are taken out and those that came are put in at
    // their places; the others stay as they are.
    ListModel { id: rowModel }
    function syncRows() {
        const keys = panel.signedIn ? panel.rowKeys : []
        for (let i = rowModel.count - 1; i >= 0; --i)
            if (keys.indexOf(rowModel.get(i).key) < 0) rowModel.remove(i)
        for (let i = 0; i < keys.length; ++i) {
            if (i < rowModel.count && rowModel.get(i).key === keys[i]) continue
            let at = -1
            for (let j = i + 1; j < rowModel.count && at < 0; ++j)
                if (rowModel.get(j).key === keys[i]) at = j
            if (at >= 0) rowModel.move(at, i, 1)
            else rowModel.insert(i, { key: keys[i] })
        }
    }
    function rowNamed(key) {
        const rows = panel.rows
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].kind + ":" + (rows[i].id === undefined ? "" : rows[i].id) === key) return rows[i]
        return {}
    }
    Component.onCompleted: syncRows()

    function step(forward) {
        const from = root.Window.activeFocusItem || root
        const next = from.nextItemInFocusChain(forward)
        if (next) next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape) {
            panel.trigger("close", "")
        } else if (event.key === Qt.Key_Down || (event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier))) {
            step(true)
        } else if (event.key === Qt.Key_Up || event.key === Qt.Key_Backtab || event.key === Qt.Key_Tab) {
            step(false)
        } else {
            return
        }
        event.accepted = true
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
    Announcer { text: panel.header.title || "" }

    // The shortcuts the buttons show.
    Shortcut { sequence: "Ctrl+,"; onActivated: panel.trigger("settings", "") }
    Shortcut { sequence: "Ctrl+Q"; onActivated: panel.trigger("quit", "") }

    ColumnLayout {
        id: column
        x: 0; y: 6
        width: parent.width
        spacing: 4

        ColumnLayout {
            visible: panel.hasActivity
            Layout.fillWidth: true
            spacing: 6
            StatusHeader { visible: panel.header.shown; header: panel.header; Layout.fillWidth: true }
            // Repeated rows sit in positioners, not layouts: Qt 6.4's layouts can reach a freed
            // delegate when a Repeater's model changes inside them.
            Column {
                id: rowColumn
                visible: panel.signedIn && panel.rowKeys.length > 0
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    // A row keeps its item while it shows, whatever comes or goes around it (only
                    // its values change), so that the keys stay on the control they were on.
                    model: rowModel
                    delegate: Item {
                        id: slot
                        required property string key
                        objectName: "row:" + key
                        property real held: 0
                        width: rowColumn.width
                        implicitHeight: Math.max(content.implicitHeight, held)
                        height: implicitHeight
                        // By its key: while rows are put in and taken out, a place may hold another row.
                        PanelRow { id: content; row: root.rowNamed(slot.key); width: slot.width }
                        Connections {
                            target: root
                            function onHoldRows() { slot.held = Math.max(slot.held, content.implicitHeight) }
                            function onReleaseRows() { slot.held = 0 }
                        }
                    }
                }
            }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            visible: panel.signedIn
            Layout.fillWidth: true
            spacing: 2
            Column {
                id: buttonsAColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.buttonsA; delegate: PanelButton { button: modelData; width: buttonsAColumn.width } }
            }
            MenuDivider { Layout.fillWidth: true }
            Column {
                id: buttonsBColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.buttonsB; delegate: PanelButton { button: modelData; width: buttonsBColumn.width } }
            }
            MenuDivider { Layout.fillWidth: true }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Column {
                id: bottomColumn
                Layout.fillWidth: true
                spacing: 2
                Repeater { model: panel.bottom; delegate: PanelButton { button: modelData; width: bottomColumn.width } }
            }
        }
    }

    DropSurface { anchors.fill: parent; adapter: drops }
}
