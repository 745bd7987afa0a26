/*
 * Reduces text to a form in which names that differ only in case, accents or width come out equal,
 * with a plain loop for ASCII and ICU for everything else. If ICU reports a failure the input is
 * returned unfolded. The two whitespace tests pass one code point on to ICU's character
 * properties.
 */
#include "ZarvoCore/FileList/SearchFold.hpp"

#include "ZarvoCore/FileList/NodeStore.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zarvo::filelist {

std::string searchFold(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed = nfkd->normalize(u, status);
    if (U_FAILURE(status)) return std::string(text);
    decomposed.foldCase(U_FOLD_CASE_DEFAULT);
    // Folding can produce new composed forms; decompose again before dropping the marks.
    decomposed = nfkd->normalize(decomposed, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Example: "É" is by now "e" followed by the mark U+0301, and only the "e" is kept.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    // Composing joins what decomposition split without marks, such as Korean syllables.
    icu::UnicodeString out = nfc->normalize(stripped, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string result;
    out.toUTF8String(result);
    return result;
}

bool isWhitespace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isHorizontalSpace(char32_t c) {
    return u_isblank(static_cast<UChar32>(c));
}

}  // namespace zarvo::filelist
