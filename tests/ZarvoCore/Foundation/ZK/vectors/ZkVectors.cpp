// zk-vectors write <dir>: seals a set of values and writes them to <dir>/cpp.json (and the locked
//                         content to <dir>/cpp-content.bin).
// zk-vectors check <dir>: opens and recomputes what another client wrote to <dir>/py.json and
//                         <dir>/py-content.bin; prints one line per check, exits 1 on any mismatch.

#include "Platform/Crypto/P256PrivateKey.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireName.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace ZK = zarvo::ZK;
namespace json = zarvo::json;
using zarvo::crypto::P256PrivateKey;
using Bytes = ZK::Bytes;
using ByteView = ZK::ByteView;

namespace {

// The plain content both sides generate: byte i is i mod 251.
Bytes pattern(std::int64_t n) {
    // 251 doesn't divide the piece size, so pieces start at different values: 1048576 mod 251 is
    // 149, so piece 1 starts with 149 where piece 0 starts with 0. Swapped pieces therefore show
    // up in the comparison.
    Bytes b(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

// Locks content piece by piece and joins the results in order. Each piece is bound to its index
// and to whether it is the last, so the reader must pass the same two values to open it.
Bytes lockContent(ByteView fk, ByteView nonce, ByteView plain) {
    const auto n = static_cast<std::int64_t>(plain.size());
    const std::int64_t count = ZK::pieceCount(n);
    Bytes out;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto from = static_cast<std::size_t>(i * ZK::piece);
        // Cuts the last piece to what remains. With 3145729 bytes, piece 3 starts at 3145728 and
        // has length 1.
        const auto len = std::min(static_cast<std::size_t>(ZK::piece), plain.size() - from);
        const Bytes p = ZK::lockPiece(fk, nonce, i, i == count - 1, plain.subspan(from, len));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::string s(const Bytes& b) {
    return ZK::b64(b);
}

// Makes fresh random values on each run, so two runs never give the same file. Keys are written
// next to what they seal because the other client needs them to open it. Returns 2 when a file
// can't be written.
int write(const std::filesystem::path& dir) {
    json::Json v = json::Json::object();
    const Bytes mk = ZK::random(32);
    const ZK::AccountKeys keys = ZK::deriveKeys(mk);
    v["masterKey"] = s(mk);
    v["ownerProof"] = ZK::ownerProof(mk);
    v["keyCheck"] = ZK::makeKeyCheck(keys);

    json::Json names = json::Json::array();
    // The names cover decomposed accents, both forms of sigma, the dotted capital I, an empty name
    // and a character beyond 16 bits. One literal is split after \x9F because a hex escape takes
    // every hex digit that follows, and the next letter is e.
    for (const std::string name :
         {"Report.pdf", "Cafe\xCC\x81 Menu.txt", "\xCE\x9F\xCE\x94\xCE\x8C\xCE\xA3", "\xC4\xB0stanbul", "",
          "Stra\xC3\x9F"
          "e \xF0\x9F\x98\x80",
          "\xCF\x83\xCE\xBF\xCF\x86\xCF\x8C\xCF\x82"}) {
        // A locked name carries both its sealed text and its hash. The hash is dereferenced
        // without a test, which relies on locked() having set it.
        const zarvo::WireName wire = zarvo::WireName::locked(name, keys);
        names.push_back({{"name", name}, {"sealed", wire.text()}, {"hash", *wire.hash()}});
    }
    v["names"] = names;

    // Content of 3 MiB + 1 bytes: four pieces, the last holding one byte.
    const zarvo::FileSecrets secrets = zarvo::FileSecrets::fresh();
    const std::int64_t size = 3 * ZK::piece + 1;
    // Turns the file's secrets into the fields that are exchanged, with the file key wrapped under
    // the account keys.
    const zarvo::WireSecrets wire(secrets, keys, size);
    {
        const Bytes locked = lockContent(secrets.key, secrets.nonce, pattern(size));
        // Binary mode keeps bytes of value 10 from being rewritten as line ends on platforms that
        // translate them.
        std::ofstream out(dir / "cpp-content.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(locked.data()), static_cast<std::streamsize>(locked.size()));
        if (!out) return 2;
    }
    // The secrets go out in two forms, as exchanged fields and as JSON, so the reader can check
    // one against the other.
    v["content"] = {{"fileKey", wire.fileKey()},
                    {"fileNonce", wire.fileNonce()},
                    {"plainSize", wire.plainSize()},
                    {"secretsJson", secrets.toJson()}};

    // Empty content has its own entry because it still needs a tag to prove that it is empty.
    const zarvo::FileSecrets emptySecrets = zarvo::FileSecrets::fresh();
    v["empty"] = {{"fk", s(emptySecrets.key)},
                  {"fileNonce", s(emptySecrets.nonce)},
                  {"locked", s(lockContent(emptySecrets.key, emptySecrets.nonce, {}))}};

    const Bytes fk = ZK::random(32), jpeg = ZK::random(3000);
    v["preview"] = {{"fk", s(fk)}, {"jpeg", s(jpeg)}, {"locked", s(ZK::lockPreview(fk, jpeg))}};

    // The quotes, backslash, line feed, control character and slash are those that text encoders
    // may escape differently, and the accented letters test UTF-8. The name has to survive being
    // packed into the wrap together with the file key.
    const std::string shareName = "Q3 \"final\"\\draft\n\x01/\xC3\xA9t\xC3\xA9.key";
    const ZK::Share share = ZK::makeShare(keys, fk, shareName, ZK::random(ZK::shareKeyBytes));
    v["share"] = {{"fk", s(fk)},
                  {"name", shareName},
                  {"sk", share.sk},
                  {"keyWrap", share.keyWrap},
                  {"wrap", share.wrap}};

    const P256PrivateKey drop = P256PrivateKey::generate();
    const std::string dropName = "Scan Cafe\xCC\x81.pdf";
    // The sender needs only the public half of the drop key. The private half is written wrapped
    // under the account keys, and openDrop needs it together with sealPublic. The name is
    // decomposed, so opening also shows whether it was composed on the way.
    const ZK::DropSeal dropped = ZK::sealForDrop(drop.publicX963(), fk, dropName, P256PrivateKey::generate());
    v["drop"] = {{"dropPublic", s(drop.publicX963())},
                 {"dropPrivateWrap", ZK::wrapDropPrivate(keys, drop)},
                 {"sealPublic", dropped.sealPublic},
                 {"fileKey", dropped.fileKey},
                 {"name", dropped.name},
                 {"fk", s(fk)},
                 {"plainName", dropName}};

    const P256PrivateKey ask = P256PrivateKey::generate();
    // Grants the master key to the device that holds the ask key. Its private half is written out
    // too, since the reader has to play that device to open the grant.
    const ZK::DeviceGrant grant = ZK::grantForDevice(mk, ask.publicX963(), P256PrivateKey::generate());
    v["grant"] = {{"askPrivateDer", s(ask.pkcs8Der())},
                  {"askPublic", s(ask.publicX963())},
                  {"matchCode", ZK::matchCode(ask.publicX963())},
                  {"macPublic", grant.macPublic},
                  {"wrap", grant.wrap}};

    const Bytes rk = ZK::random(32);
    v["recovery"] = {{"key", s(rk)}, {"text", ZK::recoveryToText(rk)}, {"wrap", ZK::wrapForRecovery(rk, mk)}};

    std::ofstream out(dir / "cpp.json");
    out << json::writePretty(v);
    // Also covers a file that couldn't be opened, since the stream then stays in a failed state
    // through the write.
    return out ? 0 : 2;
}

// Runs each comparison on its own and counts the ones that fail. An exception counts as a failure
// and doesn't end the run, so one bad value doesn't hide the results after it.
class Checker {
  public:
    template <typename F>
    void check(const std::string& what, F&& f) {
        // Stays false if the call throws, so the line below prints FAIL for that too.
        bool ok = false;
        try {
            ok = f();
        } catch (const std::exception& e) {
            std::cout << "  (" << what << " threw " << e.what() << ")\n";
        }
        std::cout << (ok ? "ok   " : "FAIL ") << what << "\n";
        if (!ok) ++failures_;
    }
    int failures() const { return failures_; }

  private:
    int failures_ = 0;
};

// A missing field throws. Inside a check this fails that check alone, but outside one it ends the
// whole run with exit code 2.
std::string str(const json::Json& j, const char* key) {
    return j.at(key).get<std::string>();
}
Bytes bytes(const json::Json& j, const char* key) {
    return ZK::unb64(str(j, key));
}

// Reads the other client's values and tries each against this implementation. The master key and
// the file secrets are read outside any check, because the later steps can't run without them.
int check(const std::filesystem::path& dir) {
    std::ifstream in(dir / "py.json");
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json::Json v = json::parse(text);
    Checker c;

    const Bytes mk = bytes(v, "masterKey");
    const ZK::AccountKeys keys = ZK::deriveKeys(mk);
    c.check("owner proof", [&] { return ZK::ownerProof(mk) == str(v, "ownerProof"); });
    c.check("key check", [&] { return ZK::verifyKeyCheck(keys, str(v, "keyCheck")); });

    for (const auto& n : v.at("names")) {
        const std::string name = str(n, "name");
        // The name is printed as base64, so control characters or odd scripts can't break up the
        // one line per check.
        c.check("name opens: " +
                    ZK::b64(ZK::ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())),
                [&] { return ZK::unlockName(keys, str(n, "sealed")) == str(n, "nfc"); });
        // Hashes the name as it was typed, not its composed form, so folding has to give the same
        // result on both sides.
        c.check("name hash: " + str(n, "hash"), [&] { return ZK::nameHash(keys, name) == str(n, "hash"); });
    }

    {
        const auto& content = v.at("content");
        // The size passed here is 0. The real one is read separately on the next line and drives
        // the piece loop.
        const zarvo::FileSecrets secrets =
            zarvo::WireSecrets::fromFields(str(content, "fileKey"), str(content, "fileNonce"), 0).open(keys);
        const std::int64_t size = content.at("plainSize").get<std::int64_t>();
        std::ifstream bin(dir / "py-content.bin", std::ios::binary);
        const Bytes locked((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
        // Locking adds 16 bytes to each piece. A plain size of 3145729 makes four pieces, so the
        // locked size is 3145729 + 64 = 3145793.
        c.check("content size",
                [&] { return static_cast<std::int64_t>(locked.size()) == ZK::lockedSize(size); });
        const std::int64_t count = ZK::pieceCount(size);
        const Bytes expected = pattern(size);
        for (std::int64_t i = 0; i < count; ++i) {
            c.check("content piece " + std::to_string(i), [&] {
                // Offsets in the locked file advance by the locked piece size, while the expected
                // content advances by the plain one, so the two positions drift 16 bytes further
                // apart with each piece.
                const auto start = static_cast<std::size_t>(ZK::lockedOffset(i));
                const auto len =
                    std::min(static_cast<std::size_t>(ZK::lockedPieceSize), locked.size() - start);
                // Index and last flag are worked out here from the plain size and not read from
                // the file, so a piece that is missing, moved or wrongly marked as last fails to
                // open.
                const Bytes plain = ZK::unlockPiece(secrets.key, secrets.nonce, i, i == count - 1,
                                                    ZK::ByteView(locked).subspan(start, len));
                // The comparison runs only over the bytes that were opened, so a piece that is too
                // short would still match. The size test after it rules that out.
                return std::equal(plain.begin(), plain.end(),
                                  expected.begin() + static_cast<std::ptrdiff_t>(i * ZK::piece)) &&
                       plain.size() ==
                           std::min<std::size_t>(static_cast<std::size_t>(ZK::piece),
                                                 expected.size() - static_cast<std::size_t>(i * ZK::piece));
            });
        }
        // The JSON form must give the same key and nonce as the wrapped fields opened above.
        c.check("file secrets json",
                [&] { return zarvo::FileSecrets::fromJson(content.at("secretsJson")) == secrets; });
    }

    c.check("empty file", [&] {
        // An empty file is one last piece with index 0 and no content, so its locked form is just
        // the 16-byte tag.
        const auto& e = v.at("empty");
        return bytes(e, "locked").size() == 16 &&
               ZK::unlockPiece(bytes(e, "fk"), bytes(e, "fileNonce"), 0, true, bytes(e, "locked")).empty();
    });
    c.check("preview", [&] {
        const auto& p = v.at("preview");
        return ZK::unlockPreview(bytes(p, "fk"), bytes(p, "locked")) == bytes(p, "jpeg");
    });
    c.check("share", [&] {
        const auto& sh = v.at("share");
        // A recipient opens the share with sk alone and needs no account keys. The owner gets the
        // same sk back from keyWrap, which the last comparison tests.
        const ZK::SharedFile f = ZK::openShare(str(sh, "sk"), str(sh, "wrap"));
        return f.fileKey == bytes(sh, "fk") && f.name == str(sh, "nfc") &&
               ZK::shareKey(keys, str(sh, "keyWrap")) == bytes(sh, "sk");
    });
    // Both entries have the same fields, and openDrop has to read the wrapped private key of
    // either.
    for (const char* which : {"drop", "dropSec1"}) {
        c.check(which, [&] {
            const auto& d = v.at(which);
            const ZK::DroppedItem item = ZK::openDrop(keys, str(d, "dropPrivateWrap"), str(d, "sealPublic"),
                                                      str(d, "fileKey"), str(d, "name"));
            return item.fileKey == bytes(d, "fk") && item.name == str(d, "nfc");
        });
    }
    c.check("grant", [&] {
        const auto& g = v.at("grant");
        // Plays the asking device: its private key and the other side's public key must lead to
        // the secret that opens the master key.
        const P256PrivateKey ask = P256PrivateKey::fromDer(bytes(g, "askPrivateDer"));
        return ZK::openGrant(ask, str(g, "macPublic"), str(g, "wrap")) == mk;
    });
    c.check("match code", [&] {
        // The code depends on the public key alone, so both devices can work it out and show the
        // same one.
        const auto& g = v.at("grant");
        return ZK::matchCode(bytes(g, "askPublic")) == str(g, "matchCode");
    });
    {
        const auto& r = v.at("recovery");
        const Bytes rk = bytes(r, "key");
        c.check("recovery text", [&] { return ZK::recoveryToText(rk) == str(r, "text"); });
        // Each typed variant must be read as the same key.
        for (const auto& typed : r.at("typed")) {
            c.check("recovery typed: " + typed.dump(),
                    [&] { return ZK::recoveryFromText(typed.get<std::string>()) == rk; });
        }
        // Accepting a text that the other client refuses is a mismatch too, so refusals are
        // compared as well.
        for (const auto& refused : r.at("refused")) {
            c.check("recovery refused: " + refused.dump(),
                    [&] { return !ZK::recoveryFromText(refused.get<std::string>()).has_value(); });
        }
        c.check("recovery wrap", [&] { return ZK::unwrapWithRecovery(rk, str(r, "wrap")) == mk; });
    }
    std::cout << (c.failures() == 0 ? "all checks passed\n" : "checks failed\n");
    // Keeps 1 for failed checks, apart from the 2 that main returns when the run itself couldn't
    // be completed.
    return c.failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zk-vectors write|check <dir>\n";
        return 2;
    }
    // Turns an exception from either mode into a message and exit code 2. An unknown mode falls
    // through to the usage text with the same code.
    try {
        const std::string mode = argv[1];
        if (mode == "write") return write(argv[2]);
        if (mode == "check") return check(argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "zk-vectors: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: zk-vectors write|check <dir>\n";
    return 2;
}
