#!/usr/bin/env python3
"""Opens a shared private item as a visitor would: with nothing but the share URL (its fragment
included) and what the service answers on the public side of the link, without signing in. The
sealed formats are read by the independent reader (zk_check.py).

Usage: share_check.py <case.json>, where the case gives "url" (the whole share URL), "kind"
("file" or "folder"), for a folder its expected plain "name", and "items": for each file the
expected plain "name" and the file holding the expected plain "contents" (for a folder link, the
items expected inside it, found by name). Exit status 0 when everything opens as expected.
"""

import json
import os
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Foundation", "ZK"))
import zk_check as zk  # noqa: E402


def fetch(url):
    # urllib never sends a fragment; strip it anyway so that the key cannot reach the service.
    url = urllib.parse.urldefrag(url)[0]
    with urllib.request.urlopen(urllib.request.Request(url), timeout=30) as answer:
        return answer.status, answer.read()


def fetch_json(url):
    status, body = fetch(url)
    zk.check("%s answers 200" % urllib.parse.urlsplit(url).path, status == 200)
    return json.loads(body)


def open_file(page, download_path, sk, share, expected):
    """Opens one shared file: its wrap gives the file key and name, the download its sealed bytes."""
    fk, name = zk.open_share(sk, share["wrap"])
    zk.check("name opens to %r" % expected["name"], name == expected["name"])
    link = fetch_json(page + download_path)
    status, stored = fetch(link["url"])
    with open(expected["contents"], "rb") as f:
        plain = f.read()
    zk.check("stored bytes have the sealed size", len(stored) == zk.locked_size(len(plain)))
    nonce = zk.unb64(share["fileNonce"])
    opened = zk.open_range(fk, nonce, lambda o, n: stored[o:o + n], len(plain), 0, len(plain)) if plain else b""
    zk.check("contents of %r open to the plain file" % name, opened == plain)


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    url = case["url"]
    parts = urllib.parse.urlsplit(url)
    sk = parts.fragment
    zk.check("the share key is the URL's fragment", len(sk) == 22 and len(zk.unb64(sk)) == 16)
    zk.check("nothing of the key is in the path or query", sk not in parts.path and sk not in parts.query)
    page = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, parts.query, ""))

    status, body = fetch(page)
    zk.check("the visitor's page opens without signing in", status == 200 and b"<html" in body)
    info = fetch_json(page + "/info")
    share = info["share"]
    zk.check("the link is a %s" % case["kind"], share["kind"] == case["kind"])
    zk.check("no sealed name reaches the visitor", "name" not in share)
    if case["kind"] == "file":
        open_file(page, "/download", sk, share, case["items"][0])
    else:
        fk, name = zk.open_share(sk, share["wrap"])
        zk.check("folder name opens to %r" % case["name"], name == case["name"] and fk == b"")
        opened = {}
        for item in info.get("items", []):
            zk.check("no sealed name of an item reaches the visitor", "name" not in item)
            if "wrap" in item:
                opened[zk.open_share(sk, item["wrap"])[1]] = item
        for expected in case["items"]:
            item = opened.get(expected["name"])
            zk.check("%r is in the folder link" % expected["name"], item is not None)
            if item is not None and "contents" in expected:
                open_file(page, "/items/%s/download" % item["id"], sk, item, expected)
    if zk.failures:
        print("%d checks failed" % len(zk.failures))
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # an answer missing a field, a wrap that does not open, a refused request
        print("FAIL %r" % e)
        sys.exit(1)
