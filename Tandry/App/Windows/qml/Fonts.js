.pragma library
// Text sizes follow the desktop's font: `n` is a size on the scale where the body text is 13.
function pt(n) {
    const base = Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    return base * n / 13
}
