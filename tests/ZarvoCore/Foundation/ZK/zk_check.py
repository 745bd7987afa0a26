#!/usr/bin/env python3
"""An independent reader and writer of the private-files formats.

Everything below is written from the format's description, not from the C++ code: it opens what
zk-vectors sealed, recomputes the name hashes, match code and recovery text, then seals its own
values for zk-vectors to open. Usage: zk_check.py <path to zk-vectors>
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import traceback
import unicodedata

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The format's fixed texts.
DERIVE = {
    "wrap": b"zarvo-wrap-v01",
    "name": b"zarvo-name-v01",
    "nameIndex": b"zarvo-name-index-v01",
    "recovery": b"zarvo-recovery-v01",
    "owner": b"zarvo-owner-v01",
    "device": b"zarvo-device-v01",
    "drop": b"zarvo-drop-v01",
    "share": b"zarvo-share-v01",
    "preview": b"zarvo-preview-v01",
}
AD = {
    "name": b"name",
    "fileKey": b"fk",
    "preview": b"preview",
    "recovery": b"recovery",
    "keyCheck": b"check",
    "device": b"device",
    "shareKey": b"share-key",
    "share": b"share",
    "dropBox": b"drop",
    "dropFileKey": b"drop-fk",
    "dropName": b"drop-name",
}
KEY_CHECK_TEXT = b"zarvo-key-check-v01"
PIECE = 1048576
TAG = 16
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
# Unicode White_Space.
WHITE = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))

failures = []


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def b64(b):
    return base64.b64encode(b).decode().replace("+", "-").replace("/", "_").replace("=", "")


def unb64(s):
    s = s.replace("-", "+").replace("_", "/")
    s += "=" * (-len(s) % 4)
    return base64.b64decode(s, validate=True)


def derive(ikm, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"", info=label).derive(ikm)


def account_keys(mk):
    return {k: derive(mk, DERIVE[k]) for k in ("wrap", "name", "nameIndex")}


def seal(key, plain, ad, nonce=None):
    nonce = nonce or os.urandom(12)
    return b64(nonce + AESGCM(key).encrypt(nonce, plain, ad))


def open_(key, text, ad):
    raw = unb64(text)
    if len(raw) < 28:
        raise ValueError("too short")
    return AESGCM(key).decrypt(raw[:12], raw[12:], ad)


def name_hash(keys, name):
    folded = unicodedata.normalize("NFC", name).lower().replace("\u03c2", "\u03c3")
    return hmac.new(keys["nameIndex"], folded.encode(), hashlib.sha256).hexdigest()


def piece_nonce(file_nonce, i):
    return file_nonce + i.to_bytes(4, "big")


def piece_ad(i, last):
    return i.to_bytes(4, "big") + (b"\x01" if last else b"\x00")


def piece_count(n):
    return 1 if n <= 0 else -(-n // PIECE)


def locked_size(n):
    return n + TAG * piece_count(n)


def lock_content(fk, file_nonce, plain):
    count = piece_count(len(plain))
    return b"".join(
        AESGCM(fk).encrypt(piece_nonce(file_nonce, i), plain[i * PIECE:(i + 1) * PIECE], piece_ad(i, i == count - 1))
        for i in range(count))


def open_range(fk, file_nonce, read_locked, size, a, b):
    """Plain bytes [a, b) from only the pieces covering them; read_locked(offset, length) reads locked bytes."""
    last = piece_count(size) - 1
    out = b""
    for i in range(a // PIECE, (b - 1) // PIECE + 1):
        start = i * (PIECE + TAG)
        length = min(PIECE, size - i * PIECE) + TAG
        plain = AESGCM(fk).decrypt(piece_nonce(file_nonce, i), read_locked(start, length), piece_ad(i, i == last))
        out += plain[max(a, i * PIECE) - i * PIECE:min(b, (i + 1) * PIECE) - i * PIECE]
    return out


def pattern(n):
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def lock_preview(fk, jpeg):
    nonce = os.urandom(12)
    return nonce + AESGCM(derive(fk, DERIVE["preview"])).encrypt(nonce, jpeg, AD["preview"])


def json_string(text):
    named = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}
    out = '"'
    for ch in text:
        if ch in named:
            out += named[ch]
        elif ord(ch) < 0x20:
            out += "\\u%04x" % ord(ch)
        else:
            out += ch
    return out + '"'


def share_payload(fk, name):
    return ('{"fk":' + json_string(b64(fk)) + ',"name":' + json_string(unicodedata.normalize("NFC", name))
            + "}").encode()


def open_share(sk, wrap):
    payload = json.loads(open_(derive(unb64(sk), DERIVE["share"]), wrap, AD["share"]).decode())
    assert isinstance(payload, dict) and all(isinstance(v, str) for v in payload.values())
    return unb64(payload["fk"]), payload["name"]


def x963(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def public_from_x963(b):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b)


def agree(private_key, public_bytes):
    return private_key.exchange(ec.ECDH(), public_from_x963(public_bytes))


def match_code(public_bytes):
    v = int.from_bytes(hashlib.sha256(public_bytes).digest()[:4], "big") % 1000000
    six = "%06d" % v
    return six[:3] + " " + six[3:]


def recovery_to_text(key):
    bits = "".join(format(b, "08b") for b in key)
    bits += "0" * (-len(bits) % 5)
    symbols = "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))
    return "-".join(symbols[i:i + 4] for i in range(0, len(symbols), 4))


def recovery_from_text(typed):
    s = "".join(c for c in typed.upper() if c != "-" and c not in WHITE)
    s = s.replace("O", "0").replace("I", "1").replace("L", "1")
    if len(s) != 52 or any(c not in ALPHABET for c in s):
        return None
    bits = "".join(format(ALPHABET.index(c), "05b") for c in s)
    if bits[256:] != "0000":
        return None
    return bytes(int(bits[i:i + 8], 2) for i in range(0, 256, 8))


def nfc(s):
    return unicodedata.normalize("NFC", s)


def check_cpp(d):
    v = json.load(open(os.path.join(d, "cpp.json"), encoding="utf-8"))
    mk = unb64(v["masterKey"])
    keys = account_keys(mk)
    check("owner proof", b64(derive(mk, DERIVE["owner"])) == v["ownerProof"])
    check("key check", open_(keys["wrap"], v["keyCheck"], AD["keyCheck"]) == KEY_CHECK_TEXT)
    for n in v["names"]:
        check("name %r opens" % n["name"], open_(keys["name"], n["sealed"], AD["name"]).decode() == nfc(n["name"]))
        check("name %r hash" % n["name"], name_hash(keys, n["name"]) == n["hash"])

    c = v["content"]
    fk = open_(keys["wrap"], c["fileKey"], AD["fileKey"])
    file_nonce = unb64(c["fileNonce"])
    size = c["plainSize"]
    check("file nonce text", len(c["fileNonce"]) == 11 and len(file_nonce) == 8)
    check("file secrets json", base64.b64decode(c["secretsJson"]["key"], validate=True) == fk
          and base64.b64decode(c["secretsJson"]["nonce"], validate=True) == file_nonce)
    path = os.path.join(d, "cpp-content.bin")
    check("locked size", os.path.getsize(path) == locked_size(size))
    with open(path, "rb") as f:
        def read_locked(offset, length):
            f.seek(offset)
            return f.read(length)
        plain = pattern(size)
        for a, b in [(0, 1), (PIECE - 7, PIECE + 7), (PIECE, 2 * PIECE), (2 * PIECE + 5, size), (size - 1, size)]:
            check("content range %d..%d" % (a, b), open_range(fk, file_nonce, read_locked, size, a, b) == plain[a:b])
        try:
            AESGCM(fk).decrypt(piece_nonce(file_nonce, 1), read_locked(PIECE + TAG, PIECE + TAG), piece_ad(1, True))
            check("a middle piece refuses the last flag", False)
        except InvalidTag:
            check("a middle piece refuses the last flag", True)

    e = v["empty"]
    locked = unb64(e["locked"])
    check("empty file", len(locked) == 16 and AESGCM(unb64(e["fk"])).decrypt(
        piece_nonce(unb64(e["fileNonce"]), 0), locked, piece_ad(0, True)) == b"")

    p = v["preview"]
    lp = unb64(p["locked"])
    check("preview", AESGCM(derive(unb64(p["fk"]), DERIVE["preview"])).decrypt(lp[:12], lp[12:], AD["preview"])
          == unb64(p["jpeg"]))

    s = v["share"]
    sfk, sname = open_share(s["sk"], s["wrap"])
    check("share payload", sfk == unb64(s["fk"]) and sname == nfc(s["name"]))
    check("share payload bytes", open_(derive(unb64(s["sk"]), DERIVE["share"]), s["wrap"], AD["share"])
          == share_payload(unb64(s["fk"]), s["name"]))
    check("share key wrap", open_(keys["wrap"], s["keyWrap"], AD["shareKey"]) == unb64(s["sk"])
          and len(s["sk"]) == 22 and len(s["keyWrap"]) == 59)

    dr = v["drop"]
    der = open_(keys["wrap"], dr["dropPrivateWrap"], AD["dropBox"])
    drop_private = serialization.load_der_private_key(der, password=None)
    check("drop box key is PKCS#8 DER",
          der == drop_private.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
    check("drop box public key", x963(drop_private.public_key()) == unb64(dr["dropPublic"]))
    drop_key = derive(agree(drop_private, unb64(dr["sealPublic"])), DERIVE["drop"])
    check("dropped file key", open_(drop_key, dr["fileKey"], AD["dropFileKey"]) == unb64(dr["fk"]))
    check("dropped name", open_(drop_key, dr["name"], AD["dropName"]).decode() == nfc(dr["plainName"]))

    g = v["grant"]
    ask = serialization.load_der_private_key(unb64(g["askPrivateDer"]), password=None)
    check("ask key", x963(ask.public_key()) == unb64(g["askPublic"]))
    device_key = derive(agree(ask, unb64(g["macPublic"])), DERIVE["device"])
    check("device grant", open_(device_key, g["wrap"], AD["device"]) == mk and len(g["wrap"]) == 80)
    check("match code", match_code(unb64(g["askPublic"])) == g["matchCode"])

    r = v["recovery"]
    rk = unb64(r["key"])
    check("recovery text", recovery_to_text(rk) == r["text"])
    check("recovery text parses", recovery_from_text(r["text"].lower().replace("-", " ")) == rk)
    check("recovery wrap", open_(derive(rk, DERIVE["recovery"]), r["wrap"], AD["recovery"]) == mk)


def write_py(d):
    mk = os.urandom(32)
    keys = account_keys(mk)
    v = {"masterKey": b64(mk), "ownerProof": b64(derive(mk, DERIVE["owner"])),
         "keyCheck": seal(keys["wrap"], KEY_CHECK_TEXT, AD["keyCheck"])}

    names = ["Holiday.JPG", "e\u0301te\u0301", "\u039f\u0394\u038c\u03a3", "\u03c3\u03bf\u03c6\u03cc\u03c2",
             "\u0130I", "", "\U0001f600 Stra\u00dfe", "a\u03a3b\u03a3"]
    v["names"] = [{"name": n, "nfc": nfc(n), "sealed": seal(keys["name"], nfc(n).encode(), AD["name"]),
                   "hash": name_hash(keys, n)} for n in names]

    fk, file_nonce = os.urandom(32), os.urandom(8)
    size = PIECE + 1
    with open(os.path.join(d, "py-content.bin"), "wb") as f:
        f.write(lock_content(fk, file_nonce, pattern(size)))
    v["content"] = {"fileKey": seal(keys["wrap"], fk, AD["fileKey"]), "fileNonce": b64(file_nonce),
                    "plainSize": size,
                    "secretsJson": {"key": base64.b64encode(fk).decode(), "nonce": base64.b64encode(file_nonce).decode()}}

    efk, enonce = os.urandom(32), os.urandom(8)
    v["empty"] = {"fk": b64(efk), "fileNonce": b64(enonce), "locked": b64(lock_content(efk, enonce, b""))}

    pfk, jpeg = os.urandom(32), os.urandom(2000)
    v["preview"] = {"fk": b64(pfk), "jpeg": b64(jpeg), "locked": b64(lock_preview(pfk, jpeg))}

    sk = os.urandom(16)
    sname = 'Budget "2025"\\\t\u0007 Cafe\u0301.xlsx'
    v["share"] = {"fk": b64(pfk), "name": sname, "nfc": nfc(sname), "sk": b64(sk),
                  "keyWrap": seal(keys["wrap"], sk, AD["shareKey"]),
                  "wrap": seal(derive(sk, DERIVE["share"]), share_payload(pfk, sname), AD["share"])}

    for which, fmt in (("drop", serialization.PrivateFormat.PKCS8),
                       ("dropSec1", serialization.PrivateFormat.TraditionalOpenSSL)):
        drop = ec.generate_private_key(ec.SECP256R1())
        sender = ec.generate_private_key(ec.SECP256R1())
        drop_key = derive(sender.exchange(ec.ECDH(), drop.public_key()), DERIVE["drop"])
        dname = "Invoice #4 Cafe\u0301.pdf"
        der = drop.private_bytes(serialization.Encoding.DER, fmt, serialization.NoEncryption())
        v[which] = {"dropPrivateWrap": seal(keys["wrap"], der, AD["dropBox"]),
                    "sealPublic": b64(x963(sender.public_key())),
                    "fileKey": seal(drop_key, pfk, AD["dropFileKey"]),
                    "name": seal(drop_key, nfc(dname).encode(), AD["dropName"]),
                    "fk": b64(pfk), "nfc": nfc(dname)}

    ask = ec.generate_private_key(ec.SECP256R1())
    grant = ec.generate_private_key(ec.SECP256R1())
    device_key = derive(grant.exchange(ec.ECDH(), ask.public_key()), DERIVE["device"])
    v["grant"] = {"askPrivateDer": b64(ask.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption())),
                  "askPublic": b64(x963(ask.public_key())), "matchCode": match_code(x963(ask.public_key())),
                  "macPublic": b64(x963(grant.public_key())), "wrap": seal(device_key, mk, AD["device"])}

    rk = os.urandom(32)
    text = recovery_to_text(rk)
    assert recovery_from_text(text) == rk
    plain = text.replace("-", "")
    typed = [text.lower(), text.replace("-", " "), plain[:26] + "\n" + plain[26:],
             text.replace("0", "o").replace("1", "L"), text.replace("1", "i")]
    symbols = list(plain)
    symbols[-1] = ALPHABET[(ALPHABET.index(symbols[-1]) + 1) % 32]
    if symbols[-1] in "0G":
        symbols[-1] = "1"
    refused = [plain[:-1], plain + "0", plain[:5] + "U" + plain[6:], "".join(symbols)]
    for r in refused:
        assert recovery_from_text(r) is None
    v["recovery"] = {"key": b64(rk), "text": text, "typed": typed, "refused": refused,
                     "wrap": seal(derive(rk, DERIVE["recovery"]), mk, AD["recovery"])}

    with open(os.path.join(d, "py.json"), "w", encoding="utf-8") as f:
        json.dump(v, f, ensure_ascii=False, indent=1)


def self_checks():
    # Worked examples of the format's description.
    check("recovery of zeros", recovery_to_text(bytes(32)) == "-".join(["0000"] * 13))
    ones = "Z" * 51 + "G"
    check("recovery of 0xff", recovery_to_text(b"\xff" * 32) == "-".join(ones[i:i + 4] for i in range(0, 52, 4)))
    check("seal of empty is 38 characters", len(seal(os.urandom(32), b"", b"x")) == 38)


def main():
    tool = sys.argv[1]
    self_checks()
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "write", d], check=True)
        try:
            check_cpp(d)
        except Exception as e:  # a value that does not open at all
            traceback.print_exc()
            check("opening what zk-vectors sealed (%s)" % type(e).__name__, False)
        write_py(d)
        result = subprocess.run([tool, "check", d], capture_output=True, text=True)
        print(result.stdout, end="")
        print(result.stderr, end="", file=sys.stderr)
        check("zk-vectors opened what this side sealed", result.returncode == 0)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
