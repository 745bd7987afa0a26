// The search panel: the field, the kind chips with the item count, and the results. Everything
// it shows and does comes from `search` (the C++ adapter); this file only lays out and binds.
import QtQuick
import QtQuick.Window

Window {
    id: panel
    // Text sizes follow the desktop's font: `n` is a size on the scale where the body text is 13.
    function pt(n) { return (Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10) * n / 13 }
    title: "Tandry Search"
    flags: Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.Tool
    color: "transparent"
    width: search.panelWidth
    minimumWidth: search.panelWidth
    maximumWidth: search.panelWidth
    // Exactly as tall as what it shows, bounds and all: a compositor that sizes windows itself
    // (sway answers a focus change with the size it last knew) can neither cut the list short nor
    // leave a strip below it that nothing draws. The bounds open first, so that neither holds the
    // new height back.
    readonly property int fitHeight: Math.ceil(content.implicitHeight)
    function fit() {
        minimumHeight = Math.min(minimumHeight, fitHeight)
        maximumHeight = Math.max(maximumHeight, fitHeight)
        height = fitHeight
        minimumHeight = fitHeight
        maximumHeight = fitHeight
    }
    onFitHeightChanged: fit()
    Component.onCompleted: fit()

    // Light, its own colours; dark (where the desktop's palette is dark, or the app gave it a dark
    // one), the palette's, followed as it changes.
    SystemPalette { id: system; colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5
    readonly property color accent: dark ? system.highlight : "#2f6feb"
    // Text on an accent fill, and the same dimmed.
    readonly property color accentText: dark ? system.highlightedText : "white"
    readonly property color accentTextDim: Qt.rgba(accentText.r, accentText.g, accentText.b, 0.8)
    readonly property color primary: dark ? system.windowText : "#1d1f23"
    readonly property color secondary: dark ? system.placeholderText : "#6b7079"
    readonly property color faint: dark ? Qt.rgba(primary.r, primary.g, primary.b, 0.5) : "#a0a4ab"
    readonly property color background: dark ? system.window : "#f7f7f8"
    readonly property color edge: dark ? Qt.rgba(1, 1, 1, 0.14) : "#d5d7db"
    readonly property color divider: dark ? Qt.rgba(1, 1, 1, 0.1) : "#e1e3e6"
    readonly property color menuBackground: dark ? system.base : "white"
    readonly property color menuEdge: dark ? Qt.rgba(1, 1, 1, 0.18) : "#c9ccd1"
    // The text colour as a faint fill: a chip at rest, under the pointer, pressed.
    function ink(alpha) { return dark ? Qt.rgba(1, 1, 1, alpha * 1.4) : Qt.rgba(0x1d / 255, 0x1f / 255, 0x23 / 255, alpha) }

    Rectangle {
        id: content
        anchors.fill: parent
        radius: 16
        color: panel.background
        border.color: panel.edge
        implicitHeight: column.implicitHeight + 2

        Column {
            id: column
            width: parent.width
            topPadding: 14
            bottomPadding: 10

            Row {
                id: searchRow
                x: 18
                spacing: 12
                height: 40
                // The search glyph: a lens drawn from two shapes.
                Item {
                    width: 22; height: 22
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.ignored: true
                    Rectangle { x: 1; y: 1; width: 15; height: 15; radius: 7.5; color: "transparent"; border.color: panel.secondary; border.width: 2.2 }
                    Rectangle { x: 14; y: 15; width: 8; height: 2.4; radius: 1.2; rotation: 45; color: panel.secondary }
                }
                TextInput {
                    id: field
                    width: column.width - 80
                    anchors.verticalCenter: parent.verticalCenter
                    font.pointSize: panel.pt(22)
                    color: panel.primary
                    selectionColor: panel.accent
                    selectedTextColor: panel.accentText
                    selectByMouse: true
                    text: search.query
                    focus: true
                    Accessible.role: Accessible.EditableText
                    Accessible.name: search.placeholder.length > 0 ? search.placeholder : panel.title
                    Accessible.searchEdit: true
                    onTextEdited: search.edit(text)
                    onActiveFocusChanged: if (activeFocus) search.fieldFocused()
                    Text {
                        text: search.placeholder
                        Accessible.ignored: true
                        font: field.font
                        color: panel.faint
                        visible: field.text.length === 0
                    }
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Escape) { search.close(); event.accepted = true }
                        else if (event.key === Qt.Key_Down) { search.move(1); event.accepted = true }
                        else if (event.key === Qt.Key_Up) { search.move(-1); event.accepted = true }
                        else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                            if (event.modifiers & Qt.ControlModifier) search.revealSelected()
                            else search.openSelected()
                            event.accepted = true
                        }
                    }
                    Connections {
                        target: search
                        function onFocusFieldChanged() { if (search.focusField) field.forceActiveFocus() }
                    }
                }
            }

            Item {
                width: column.width
                height: 36
                Row {
                    x: 16
                    spacing: 6
                    anchors.verticalCenter: parent.verticalCenter
                    Repeater {
                        model: search.kindLabels
                        delegate: Rectangle {
                            required property int index
                            required property string modelData
                            readonly property bool selected: index === search.kindIndex
                            height: chipLabel.implicitHeight + 8
                            width: chipLabel.implicitWidth + 20
                            radius: height / 2
                            color: selected ? panel.accent : panel.ink(chipMouse.pressed ? 0.15 : chipMouse.containsMouse ? 0.11 : 0.07)
                            // A kind to show: one of a group, chosen by a click or the action.
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: modelData
                            Accessible.checkable: true
                            Accessible.checked: selected
                            Accessible.onPressAction: search.choose(index)
                            Text {
                                id: chipLabel
                                Accessible.ignored: true
                                anchors.centerIn: parent
                                text: modelData
                                font.pointSize: panel.pt(13)
                                color: selected ? panel.accentText : panel.primary
                            }
                            MouseArea { id: chipMouse; anchors.fill: parent; hoverEnabled: true; onClicked: search.choose(index) }
                        }
                    }
                }
                Text {
                    anchors.right: parent.right
                    anchors.rightMargin: 18
                    anchors.verticalCenter: parent.verticalCenter
                    text: search.countText
                    visible: text.length > 0
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    font.pointSize: panel.pt(11)
                    color: panel.dark ? panel.secondary : "#9a9ea6"
                }
            }

            Column {
                width: column.width
                visible: search.showsResultArea
                topPadding: 6
                Rectangle { width: parent.width; height: 1; color: panel.divider }
                Text {
                    width: parent.width
                    visible: search.message.length > 0
                    text: search.message
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: panel.secondary
                    font.pointSize: panel.pt(14)
                    topPadding: 20; bottomPadding: 20; leftPadding: 20; rightPadding: 20
                }
                Text {
                    visible: search.showsRecent
                    text: search.recentHeading
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    x: 16
                    topPadding: 8
                    font.pointSize: panel.pt(11)
                    font.weight: Font.Medium
                    color: panel.secondary
                }
                ListView {
                    id: list
                    width: parent.width
                    height: search.rows.length > 0 ? search.listHeight : 0
                    visible: search.rows.length > 0
                    clip: true
                    spacing: 2
                    topMargin: 6; bottomMargin: 6; leftMargin: 6; rightMargin: 6
                    model: search.rows
                    boundsBehavior: Flickable.StopAtBounds
                    Accessible.role: Accessible.List
                    Accessible.name: search.showsRecent ? search.recentHeading : panel.title
                    currentIndex: search.scrollIndex
                    highlightFollowsCurrentItem: false
                    onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
                    delegate: Rectangle {
                        id: row
                        required property int index
                        required property var modelData
                        readonly property bool selected: index === search.selectedIndex
                        width: list.width - 12
                        height: 48
                        radius: 10
                        color: selected ? panel.accent : "transparent"
                        // One result, read whole: its name, where it is and its size.
                        Accessible.role: Accessible.ListItem
                        Accessible.name: [modelData.name, modelData.location, modelData.size].filter(t => !!t).join(", ")
                        Accessible.selectable: true
                        Accessible.selected: selected
                        Accessible.onPressAction: search.openRow(index)
                        Image {
                            id: icon
                            Accessible.ignored: true
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 32; height: 32
                            sourceSize: Qt.size(32, 32)
                            source: modelData.icon
                        }
                        Column {
                            Accessible.ignored: true
                            anchors.left: icon.right
                            anchors.leftMargin: 12
                            anchors.right: sizeText.left
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.name
                                elide: Text.ElideMiddle
                                font.pointSize: panel.pt(14)
                                color: row.selected ? panel.accentText : panel.primary
                            }
                            Text {
                                width: parent.width
                                text: modelData.location
                                elide: Text.ElideLeft
                                font.pointSize: panel.pt(11)
                                color: row.selected ? panel.accentTextDim : panel.secondary
                            }
                        }
                        Text {
                            id: sizeText
                            Accessible.ignored: true
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.size
                            font.pointSize: panel.pt(11)
                            font.family: "monospace"
                            color: row.selected ? panel.accentTextDim : panel.secondary
                        }
                        MouseArea {
                            anchors.fill: parent
                            hoverEnabled: true
                            acceptedButtons: Qt.LeftButton | Qt.RightButton
                            onPositionChanged: search.hoverRow(row.index)
                            onClicked: (mouse) => {
                                if (mouse.button === Qt.RightButton) menu.popupFor(row.index, mouse.x, mouse.y, row)
                                else search.openRow(row.index)
                            }
                        }
                    }
                }
            }
        }
    }

    // The row's menu: Open, Show in Files.
    Rectangle {
        id: menu
        property int row: -1
        visible: false
        width: 170
        height: menuColumn.implicitHeight + 8
        radius: 6
        color: panel.menuBackground
        border.color: panel.menuEdge
        Accessible.role: Accessible.PopupMenu
        Accessible.name: "Actions"
        function popupFor(index, x, y, item) {
            row = index
            const p = item.mapToItem(content, x, y)
            menu.x = Math.min(p.x, panel.width - width - 4)
            menu.y = Math.min(p.y, panel.height - height - 4)
            visible = true
        }
        Column {
            id: menuColumn
            y: 4
            width: parent.width
            Repeater {
                model: [search.openText, search.revealText]
                delegate: Rectangle {
                    required property int index
                    required property string modelData
                    width: menuColumn.width
                    height: 26
                    color: itemMouse.containsMouse ? panel.accent : "transparent"
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: modelData
                    Accessible.onPressAction: {
                        menu.visible = false
                        if (index === 0) search.openRow(menu.row)
                        else search.revealRow(menu.row)
                    }
                    Text {
                        Accessible.ignored: true; x: 12; anchors.verticalCenter: parent.verticalCenter; text: modelData; font.pointSize: panel.pt(13); color: itemMouse.containsMouse ? panel.accentText : panel.primary }
                    MouseArea {
                        id: itemMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: {
                            menu.visible = false
                            if (index === 0) search.openRow(menu.row)
                            else search.revealRow(menu.row)
                        }
                    }
                }
            }
        }
    }
}
