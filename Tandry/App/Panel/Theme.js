.pragma library
// Sizes and keys of the panel; its colours are in Colours.qml, light or dark as the palette is.
// Text sizes follow the desktop's font: `n` is a size on the scale where the body text is 13.
function pt(n) {
    const base = Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    return base * n / 13
}
// Enter, Return and Space press the control the keys are on.
function activates(event) {
    return event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
}
