.pragma library
// Colours of the panel; the colour names come from the models.
var accent = "#2f6feb"
var primary = "#1d1d1f"
var secondary = "#6e6e73"
var orange = "#e8890c"
var red = "#d93025"
var green = "#1e9e4a"
function color(name) {
    return name === "accent" ? accent : name === "orange" ? orange : name === "red" ? red
         : name === "green" ? green : name === "secondary" ? secondary : primary
}
// Text sizes follow the desktop's font: `n` is a size on the scale where the body text is 13.
function pt(n) {
    const base = Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    return base * n / 13
}
function icon(name, colour) { return "image://icon/" + name + "/" + colour }
// Enter, Return and Space press the control the keys are on.
function activates(event) {
    return event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
}
