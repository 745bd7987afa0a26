pragma Singleton
import QtQuick

// The panel's colours. Light, its own; dark (where the desktop's palette is dark, or the app gave
// it a dark one), from that palette, followed as it changes.
QtObject {
    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5

    readonly property color background: dark ? system.window : "#f5f5f7"
    readonly property color primary: dark ? system.windowText : "#1d1d1f"
    readonly property color secondary: dark ? system.placeholderText : "#6e6e73"
    // Fills that mark: the row under the pointer, the focus ring, progress.
    readonly property color accent: dark ? system.highlight : "#2f6feb"
    // Text and glyphs on an accent fill.
    readonly property color accentText: dark ? system.highlightedText : "white"
    // Accent-coloured text on the background: lighter in dark, to be read.
    readonly property color link: dark ? Qt.tint(system.highlight, Qt.rgba(1, 1, 1, 0.3)) : "#2f6feb"
    readonly property color divider: dark ? Qt.rgba(1, 1, 1, 0.12) : "#d8d8dc"
    readonly property color button: dark ? system.button : "white"
    readonly property color buttonBorder: dark ? Qt.rgba(1, 1, 1, 0.18) : "#c8c8cc"
    readonly property color orange: dark ? "#f29a2e" : "#e8890c"
    readonly property color red: dark ? "#ff6b5f" : "#d93025"
    readonly property color green: dark ? "#3cc46a" : "#1e9e4a"
    // A fill for destructive buttons, white text on it in both looks.
    readonly property color redFill: "#d93025"

    // The text colour as a faint fill (tracks, hover tints), `alpha` as on the light background.
    function ink(alpha) { return dark ? Qt.rgba(1, 1, 1, Math.min(1, alpha * 1.6)) : Qt.rgba(0, 0, 0, alpha) }
    function color(name) {
        return name === "accent" ? (dark ? link : accent) : name === "orange" ? orange : name === "red" ? red
             : name === "green" ? green : name === "secondary" ? secondary : name === "white" ? accentText : primary
    }
    // An icon drawn in the named colour; the colour is in the address, so a change of look draws it anew.
    function icon(name, colour) { return "image://icon/" + name + "/" + String(color(colour)).substring(1) }
}
