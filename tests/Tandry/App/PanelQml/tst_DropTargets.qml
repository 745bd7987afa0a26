import QtQuick
import QtTest
import "../../../../Tandry/App/Panel"

// One area over the window finds the drop target under the drag among the items beside it: the
// whole drive, a folder, or none between and around them and once the targets are hidden.
TestCase {
    name: "DropTargets"
    width: 244
    height: 400
    // A test case is hidden by itself, and hidden items are no targets.
    visible: true
    when: windowShown

    QtObject {
        id: fake
        readonly property int none: -2
        readonly property int wholeDrive: -1
        property bool canDrop: true
        property var folders: ["Photos", "Scans from the old flatbed in the attic, sorted by year and by month"]
        property int targeted: none
        property string title: "Drop to add to Tandry"
        property string detail: "2 items"
        property string caption: "Or into a folder"
        property bool showsFolders: folders.length > 0
    }

    Item {
        width: 244
        height: 400
        Column {
            y: 20
            width: parent.width
            Text { text: "a row above"; height: 30 }
            DropTargets { id: targets; adapter: fake; x: 10; width: parent.width - 20 }
        }
        DropSurface { id: surface; anchors.fill: parent; adapter: fake }
    }

    // The centre of the target `target` in the surface, searched among the shown items.
    function centreOf(target) {
        const find = (item) => {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (c.dropTarget === target) return c
                const found = find(c)
                if (found) return found
            }
            return null
        }
        const item = find(targets)
        verify(item, "no target " + target)
        return item.mapToItem(surface, item.width / 2, item.height / 2)
    }

    function test_targetUnderThePoint() {
        for (const target of [fake.wholeDrive, 0, 1]) {
            const p = centreOf(target)
            compare(surface.targetAt(p.x, p.y), target)
        }
        // The row above, the caption between the targets, and the space below them.
        compare(surface.targetAt(120, 30), fake.none)
        const drive = centreOf(fake.wholeDrive), photos = centreOf(0)
        compare(surface.targetAt(photos.x, (drive.y + 58 + photos.y - 14) / 2), fake.none)
        compare(surface.targetAt(120, 395), fake.none)
        // Left of the inset targets.
        compare(surface.targetAt(4, drive.y), fake.none)
    }

    function test_litTargetFollowsTheAdapter() {
        fake.targeted = 0
        const p = centreOf(0)
        compare(surface.targetAt(p.x, p.y), 0)
        fake.targeted = fake.none
    }

    function test_hiddenTargetsTakeNothing() {
        const p = centreOf(fake.wholeDrive)
        targets.visible = false
        compare(surface.targetAt(p.x, p.y), fake.none)
        targets.visible = true
        compare(surface.targetAt(p.x, p.y), fake.wholeDrive)
    }

    function test_noFoldersNoCaption() {
        const folders = fake.folders, height = targets.height
        fake.folders = []
        let caption = false
        for (let i = 0; i < targets.children.length; ++i)
            if (targets.children[i].text === fake.caption && targets.children[i].visible) caption = true
        verify(!caption, "the caption shows without folders")
        tryCompare(targets, "height", 116)
        fake.folders = folders
        tryCompare(targets, "height", height)
    }

    function test_longFolderNameKeepsItsEnds() {
        const find = (item) => {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (c.text === fake.folders[1]) return c
                const found = find(c)
                if (found) return found
            }
            return null
        }
        const label = find(targets)
        verify(label)
        verify(label.truncated, "the long name is not shortened")
    }
}
