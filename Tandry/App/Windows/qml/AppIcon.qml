import QtQuick

// The app's icon, drawn: a blue rounded tile with the letter T.
Rectangle {
    property real size: 72
    width: size
    height: size
    radius: size * 0.22
    gradient: Gradient {
        GradientStop { position: 0; color: "#4d8df7" }
        GradientStop { position: 1; color: "#2f6feb" }
    }
    Text {
        Accessible.ignored: true
        anchors.centerIn: parent
        text: "T"
        color: "white"
        font.pixelSize: parent.size * 0.6
        font.bold: true
    }
}
