import QtQuick

// Takes drags over everything beside it: a drag coming in starts the drop mode, the target under
// it (an item with a `dropTarget`) lights up, and a drop goes to the adapter with that target.
// One area over the whole window, so that moving between targets never ends the drag.
DropArea {
    id: surface
    required property var adapter
    enabled: adapter.canDrop
    z: 1000

    // The target under (x, y) of this area among the visible items beside it.
    function targetAt(x, y) {
        const search = (item) => {
            for (let i = item.children.length - 1; i >= 0; --i) {
                const child = item.children[i]
                if (child === surface || !child.visible) continue
                if (child.dropTarget !== undefined) {
                    const p = surface.mapToItem(child, x, y)
                    if (p.x >= 0 && p.y >= 0 && p.x < child.width && p.y < child.height) return child.dropTarget
                    continue
                }
                const found = search(child)
                if (found !== adapter.none) return found
            }
            return adapter.none
        }
        return search(surface.parent)
    }

    function take(drop) {
        const target = targetAt(drop.x, drop.y)
        let taken = false
        if (drop.hasUrls)
            taken = adapter.drop(drop.urls, target)
        else if (drop.formats.indexOf("image/png") >= 0)
            taken = adapter.dropBytes("Dropped image.png", drop.getDataAsArrayBuffer("image/png"), target)
        else if (drop.hasText)
            taken = adapter.dropText(drop.text, target)
        else
            adapter.endDrag()
        if (taken) drop.accept(Qt.CopyAction)
    }

    onEntered: (drag) => {
        adapter.beginDrop(drag.hasUrls ? drag.urls.length : 1)
        drag.accept(Qt.CopyAction)
        adapter.targeted = targetAt(drag.x, drag.y)
    }
    onPositionChanged: (drag) => adapter.targeted = targetAt(drag.x, drag.y)
    onExited: adapter.endDrag()
    onDropped: (drop) => take(drop)
}
