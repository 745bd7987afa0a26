import QtQuick
import "Theme.js" as Theme

// Where a drag would go: a large target for the whole drive and, under a caption, a small one per
// top-level folder. Only shows; DropSurface finds the target under the drag by `dropTarget` and
// hands the drop to the adapter, which holds the texts and which target is lit.
Column {
    id: targets
    required property var adapter
    spacing: 2

    Item {
        id: whole
        readonly property int dropTarget: targets.adapter.wholeDrive
        readonly property bool lit: targets.adapter.targeted === dropTarget
        width: targets.width
        height: 116

        // Lit, it grows by about 1.5 %: a scaled rounded rectangle shows seams in the software
        // renderer, so its edges move out instead.
        Rectangle {
            anchors.fill: parent
            anchors.margins: whole.lit ? -2 : 0
            radius: 16
            color: whole.lit ? Colours.accent : Qt.rgba(0.18, 0.44, 0.92, 0.07)
            Behavior on color { ColorAnimation { duration: 150 } }
        }
        // Rectangles draw no dashes: the border is painted.
        Canvas {
            id: border
            anchors.fill: parent
            visible: !whole.lit
            opacity: 0.4
            readonly property color stroke: Colours.accent
            onStrokeChanged: requestPaint()
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.strokeStyle = stroke
                ctx.lineWidth = 1.5
                ctx.miterLimit = 10
                ctx.setLineDash([5 / 1.5, 4 / 1.5])
                const i = 0.75, r = 16 - i
                ctx.beginPath()
                ctx.roundedRect(i, i, width - 2 * i, height - 2 * i, r, r)
                ctx.stroke()
            }
        }
        Column {
            anchors.centerIn: parent
            width: parent.width - 20
            spacing: 8
            Image {
                Accessible.ignored: true
                anchors.horizontalCenter: parent.horizontalCenter
                source: Colours.icon("ZarvoMark", whole.lit ? "white" : "accent")
                sourceSize: Qt.size(34, 34)
                scale: whole.lit ? 1.12 : 1
                transform: Translate { y: whole.lit ? -2 : 0 }
            }
            Column {
                width: parent.width
                spacing: 2
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: targets.adapter.title
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    font.pointSize: Theme.pt(13); font.weight: Font.Medium
                    color: whole.lit ? Colours.accentText : Colours.primary
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    visible: text !== ""
                    text: targets.adapter.detail
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    font.pointSize: Theme.pt(11)
                    color: whole.lit ? Qt.rgba(Colours.accentText.r, Colours.accentText.g, Colours.accentText.b, 0.8) : Colours.secondary
                }
            }
        }
    }

    Text {
        visible: targets.adapter.showsFolders
        leftPadding: 8; rightPadding: 8; topPadding: 10; bottomPadding: 4
        text: targets.adapter.caption
        Accessible.role: Accessible.Paragraph
        Accessible.name: text
        font.pointSize: Theme.pt(11)
        color: Colours.secondary
    }

    Repeater {
        model: targets.adapter.folders
        delegate: Item {
            id: folder
            required property string modelData
            required property int index
            readonly property int dropTarget: index
            readonly property bool lit: targets.adapter.targeted === dropTarget
            width: targets.width
            height: 28
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: folder.lit ? Colours.accent : "transparent"
                Behavior on color { ColorAnimation { duration: 150 } }
            }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 8
                width: parent.width - 16
                spacing: 8
                Item {
                    width: 20; height: 18
                    Image {
                        Accessible.ignored: true
                        anchors.centerIn: parent
                        source: Colours.icon(folder.lit ? "folder-add" : "folder", folder.lit ? "white" : "accent")
                        sourceSize: Qt.size(18, 18)
                    }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 28
                    text: folder.modelData
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.pointSize: Theme.pt(13)
                    color: folder.lit ? Colours.accentText : Colours.primary
                }
            }
        }
    }
}
