.pragma library
// Colours the palette has no role for, as light or dark as the palette is.
function dark(palette) { return palette.window.hslLightness < 0.5 }
// Errors: lighter red on dark, to be read.
function red(palette) { return dark(palette) ? "#ff6b5f" : "#d12f2f" }
// Text in the accent colour: the highlight on light, the lighter link colour on dark.
function accentText(palette) { return dark(palette) ? palette.link : palette.highlight }
// Hairlines between rows and around cards.
function hairline(palette) { return dark(palette) ? Qt.rgba(1, 1, 1, 0.1) : Qt.rgba(0, 0, 0, 0.08) }
