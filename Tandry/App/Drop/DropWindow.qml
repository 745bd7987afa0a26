import QtQuick
import QtQuick.Window

// The drop area: a small window kept above the others. Files dropped on it (or on one of the
// recent folders) are added to the drive; text or an image with no file behind it is saved there.
Window {
    id: window
    required property var adapter
    width: 300
    height: column.implicitHeight + 24
    visible: false
    title: "Add to Tandry"
    flags: Qt.Window | Qt.WindowStaysOnTopHint
    color: "#f4f5f7"

    function handle(drop, folder) {
        if (drop.hasUrls) {
            adapter.drop(drop.urls, folder)
        } else if (drop.formats.indexOf("image/png") >= 0) {
            adapter.dropBytes("Dropped image.png", drop.getDataAsArrayBuffer("image/png"), folder)
        } else if (drop.hasText) {
            adapter.dropText(drop.text, folder)
        } else {
            adapter.endDrag()
            return
        }
        drop.accept(Qt.CopyAction)
    }

    Column {
        id: column
        x: 12
        y: 12
        width: window.width - 24
        spacing: 8

        Rectangle {
            id: whole
            width: parent.width
            height: 110
            radius: 12
            color: wholeArea.containsDrag ? "#dbe6fd" : "white"
            border.color: wholeArea.containsDrag ? "#2f6feb" : "#c9ced6"
            border.width: 2

            Text {
                anchors.centerIn: parent
                width: parent.width - 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: "#1f2328"
                text: adapter.dropping && adapter.dropCount > 0
                      ? (adapter.dropCount === 1 ? "Add 1 item to Tandry" : "Add " + adapter.dropCount + " items to Tandry")
                      : adapter.status
            }

            DropArea {
                id: wholeArea
                anchors.fill: parent
                enabled: adapter.canDrop
                onEntered: (drag) => {
                    adapter.beginDrop(drag.hasUrls ? drag.urls.length : 1)
                    drag.accept(Qt.CopyAction)
                }
                onExited: adapter.endDrag()
                onDropped: (drop) => window.handle(drop, -1)
            }
        }

        Repeater {
            model: adapter.folders
            delegate: Rectangle {
                required property string modelData
                required property int index
                width: column.width
                height: 36
                radius: 8
                color: folderArea.containsDrag ? "#dbe6fd" : "white"
                border.color: folderArea.containsDrag ? "#2f6feb" : "#c9ced6"

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 12
                    width: parent.width - 24
                    elide: Text.ElideMiddle
                    font.pixelSize: 13
                    color: "#1f2328"
                    text: "\u2192 " + modelData
                }

                DropArea {
                    id: folderArea
                    anchors.fill: parent
                    enabled: adapter.canDrop
                    onEntered: (drag) => drag.accept(Qt.CopyAction)
                    onDropped: (drop) => window.handle(drop, index)
                }
            }
        }

        Text {
            width: parent.width
            visible: adapter.message.length > 0
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: "#57606a"
            text: adapter.message
        }
    }
}
