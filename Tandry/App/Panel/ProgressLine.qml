import QtQuick
import QtQuick.Window

// A thin bar: the tint over a faint track, never narrower than its height. Width changes move
// linearly over half a second, one device pixel a step: a bar that moves a few pixels is drawn a
// few times, and a change too small to see draws nothing.
Item {
    id: line
    property real fraction: 0
    property color tint: Colours.accent
    property real minimum: 3
    implicitHeight: 3

    readonly property real ratio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    // The filled width in whole device pixels.
    readonly property int target: Math.round(Math.max(fraction < 1 ? fraction * width : width, minimum) * ratio)
    property int shown: 0
    property int from: 0
    property int steps: 0
    property int step: 0

    Component.onCompleted: shown = target
    onTargetChanged: {
        from = shown
        step = 0
        steps = Math.min(Math.abs(target - shown), 30)
        if (steps === 0) {
            ticker.stop()
            return
        }
        ticker.interval = Math.round(500 / steps)
        ticker.restart()
    }
    Timer {
        id: ticker
        repeat: true
        onTriggered: {
            line.step += 1
            line.shown = Math.round(line.from + (line.target - line.from) * line.step / line.steps)
            if (line.step >= line.steps) stop()
        }
    }

    Rectangle { anchors.fill: parent; radius: height / 2; color: Colours.ink(0.1) }
    Rectangle {
        height: parent.height; radius: height / 2; color: parent.tint
        width: line.shown / line.ratio
    }
}
