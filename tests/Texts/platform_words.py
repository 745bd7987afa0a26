#!/usr/bin/env python3
"""Finds words of another desktop in the texts people read.

Every string literal in the app, the file-manager extension, the core's error texts and the drive is
read (comments and #include lines are not texts); a literal that says Mac, macOS, Finder, Apple,
System Settings or shows a key glyph fails the check unless it is a name nobody reads, listed below.
Usage: platform_words.py SOURCE_ROOT
"""
import pathlib
import re
import sys

FOLDERS = ["Tandry", "ZarvoFinder", "ZarvoCore", "FileSystemExtension"]
SUFFIXES = {".cpp", ".hpp", ".h", ".qml", ".js"}
FORBIDDEN = re.compile(r"\bMacs?\b|macOS|Finder|Apple|System Settings|[\u2318\u2325\u2303]")

# Literals that are names, never shown (or shown only on the desktop whose name they hold): what they
# are and why they keep the word.
ALLOWED = {
    "com.apple.FinderInfo": "an extended attribute's name, data only",
    "Finder": "log category of the extension's agent",
    "FinderSidebar": "log category of the sidebar bookmark keeper",
    "ZarvoFinder::": "prefix of the extension's action names",
    "ZarvoFinderExtension": "the extension's GType name",
    "openInFinder": "the panel button's action id",
    "macOS": "a field name of the feedback report, read by the service",
    "To search from anywhere, open System Settings › Shortcuts, choose Add New › Command or ":
        "KDE Plasma's own settings app is called System Settings; the text is shown only there",
}


def literals(text, qml):
    """Yields (line, literal) for each string literal outside comments, escapes decoded."""
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if at_line_start and c == "#":
            # Preprocessor line: an #include's path is a file name, not a text.
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "'" and not qml:
            # A character literal; skip it whole so an apostrophe never opens a string.
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == '"' or (qml and c in "'`"):
            start_line, quote, j, out = line, c, i + 1, []
            while j < n and text[j] != quote:
                if text[j] == "\\" and j + 1 < n:
                    nxt = text[j + 1]
                    if nxt == "u" and re.match(r"[0-9a-fA-F]{4}", text[j + 2:j + 6]):
                        out.append(chr(int(text[j + 2:j + 6], 16)))
                        j += 6
                        continue
                    out.append({"n": "\n", "t": "\t"}.get(nxt, nxt))
                    j += 2
                    continue
                if text[j] == "\n":
                    line += 1
                out.append(text[j])
                j += 1
            yield start_line, "".join(out)
            i = j + 1
            continue
        i += 1


def findings(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8")
            for line, literal in literals(text, path.suffix in {".qml", ".js"}):
                if FORBIDDEN.search(literal) and literal not in ALLOWED:
                    yield f"{path.relative_to(root)}:{line}: {literal!r}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    if not all((root / folder).is_dir() for folder in FOLDERS):
        print(f"{root} holds no sources", file=sys.stderr)
        return 2
    found = list(findings(root))
    for entry in found:
        print(entry)
    if found:
        print(f"{len(found)} texts name another desktop's things", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
