/*
 * Most functions here convert UTF-8 to ICU's UTF-16 string, apply one Unicode rule and convert
 * back; isValidUtf8 works on the bytes directly. Where an ICU service reports an error, a simpler
 * result is returned instead of a failure.
 */
#include "Platform/Text/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace zarvo::text {
namespace {

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString fromUtf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// `instance` chooses the form; ICU owns the normalizer it returns, so it is not deleted. On an
// error the input comes back byte for byte, without bad sequences being replaced.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = instance(status);
    if (U_FAILURE(status) || n == nullptr) return std::string(s);
    icu::UnicodeString out = n->normalize(fromUtf8(s), status);
    if (U_FAILURE(status)) return std::string(s);
    return toUtf8(out);
}

}  // namespace

std::string nfc(std::string_view s) {
    return normalize(s, &icu::Normalizer2::getNFCInstance);
}

std::string nfd(std::string_view s) {
    return normalize(s, &icu::Normalizer2::getNFDInstance);
}

std::string caseFold(std::string_view s) {
    icu::UnicodeString u = fromUtf8(s);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return toUtf8(u);
}

std::string lowerCase(std::string_view s) {
    icu::UnicodeString u = fromUtf8(s);
    // With the root locale "I" becomes "i" on every machine, also where Turkish rules would give a
    // dotless letter.
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string upperCase(std::string_view s) {
    icu::UnicodeString u = fromUtf8(s);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    while (i < len) {
        UChar32 c;
        // Moves i past the sequence and sets c negative if it is ill-formed. Empty text never gets
        // here and is valid.
        U8_NEXT(bytes, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t graphemeCount(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The byte length is an upper bound for the count.
    if (U_FAILURE(status)) return s.size();
    icu::UnicodeString u = fromUtf8(s);
    it->setText(u);
    std::size_t count = 0;
    // next skips the boundary at 0, so each step ends one cluster: "e" with a combining accent
    // counts as 1.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

std::string graphemePrefix(std::string_view s, std::size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u = fromUtf8(s);
    if (U_FAILURE(status)) return toUtf8(u.tempSubString(0, static_cast<int32_t>(count)));
    it->setText(u);
    int32_t end = 0;
    for (std::size_t n = 0; n < count; ++n) {
        int32_t p = it->next();
        // The text has fewer than `count` clusters, so all of it is returned. A count of 0 skips
        // the loop and gives an empty text.
        if (p == icu::BreakIterator::DONE) return toUtf8(u);
        end = p;
    }
    return toUtf8(u.tempSubString(0, end));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // Composing first makes an accented letter equal to the same letter followed by a combining
    // accent.
    return caseFold(nfc(a)) == caseFold(nfc(b));
}

}  // namespace zarvo::text
