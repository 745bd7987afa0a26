import QtQuick
import QtTest
import "../../../../Tandry/App/Panel"

// The progress line redraws only as often as its bar moves a whole pixel: a move of n pixels takes
// n one-pixel steps (at most 30), and a change too small to see takes none.
TestCase {
    name: "ProgressLine"
    width: 200
    height: 10
    when: windowShown

    ProgressLine {
        id: line
        width: 200
        onShownChanged: seen.push(shown)
    }
    property var seen: []

    function moveTo(fraction, expected) {
        seen = []
        line.fraction = fraction
        tryCompare(line, "shown", expected, 10000)
        return seen
    }

    function test_movesOnePixelAStep() {
        moveTo(0.1, 20)
        seen = []
        // 20.4 pixels: the same whole pixel, nothing to draw.
        line.fraction = 0.102
        compare(line.target, 20)
        compare(seen.length, 0)

        const small = moveTo(0.2, 40)
        compare(small.length, 20)
        for (let i = 0; i < small.length; ++i) compare(small[i], 21 + i)

        // A long way in 30 even steps, ending on the full width.
        const far = moveTo(1, 200)
        compare(far.length, 30)
        for (let i = 1; i < far.length; ++i) verify(far[i] > far[i - 1], far.join(","))

        // Never narrower than its minimum.
        moveTo(0, 3)
    }
}
