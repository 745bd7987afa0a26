#!/usr/bin/env python3
"""Opens what the encrypting remote stored on the local service, with the independent reader of
the sealed formats (zk_check.py), reading the service's own database and blob files.

Usage: stored_check.py <case.json>, where the case names the service's data folder, the account's
master key (base64url), and for each item its id, the expected plain name and the file holding
the expected plain contents. Exit status 0 when every item opens to what was expected.
"""

import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Foundation", "ZK"))
import zk_check as zk  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    keys = zk.account_keys(zk.unb64(case["masterKey"]))
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(case["dataDir"], "service.db"), uri=True)
    for expected in case["items"]:
        row = db.execute("SELECT name, name_hash, file_key, file_nonce, blob_key, size FROM items WHERE id = ?",
                         (expected["id"],)).fetchone()
        zk.check("item %s is on the service" % expected["id"], row is not None)
        if row is None:
            continue
        sealed_name, name_hash, file_key, file_nonce, blob_key, size = row
        name = zk.open_(keys["name"], sealed_name, zk.AD["name"]).decode()
        zk.check("name opens to %r" % expected["name"], name == expected["name"])
        zk.check("name hash matches", name_hash == zk.name_hash(keys, expected["name"]))
        if "contents" not in expected:
            continue
        fk = zk.open_(keys["wrap"], file_key, zk.AD["fileKey"])
        nonce = zk.unb64(file_nonce)
        with open(os.path.join(case["dataDir"], "storage", "blobs", blob_key), "rb") as f:
            stored = f.read()
        with open(expected["contents"], "rb") as f:
            plain = f.read()
        zk.check("stored size is the sealed size", len(stored) == zk.locked_size(len(plain)) and size == len(plain))
        opened = zk.open_range(fk, nonce, lambda o, n: stored[o:o + n], len(plain), 0, len(plain)) if plain else b""
        zk.check("contents open to the plain file", opened == plain)
    if zk.failures:
        print("%d checks failed" % len(zk.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
