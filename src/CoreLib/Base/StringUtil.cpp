/*
 * Cleans, checks and generates strings held as UTF-8, leaning on ICU for whitespace, normalization
 * and regular expressions. Trimming underlies the emptiness and folder name checks, and the email
 * check runs through the general pattern matcher. The state kept between calls is the normalizer,
 * the email pattern, a mutex-guarded cache of compiled patterns and one random generator per
 * thread. ICU failures come back as an empty optional or false.
 */
#include "CoreLib/Base/StringUtil.h"

#include "CoreLib/Base/Constants.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace quorvia {

namespace {

// Moves `index` over one code point only when that is white space. Forward needs `index` below the
// length, backward above 0; `trimmed` checks both. Ill-formed bytes decode to a negative value and
// so end the trimming.
bool isWhiteSpaceAt(std::string_view text, int32_t& index, bool forward)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    UChar32 c;
    int32_t next = index;
    if (forward) {
        U8_NEXT(bytes, next, length, c);
    } else {
        U8_PREV(bytes, 0, next, c);
    }
    if (c < 0 || !u_isUWhiteSpace(c))
        return false;
    index = next;
    return true;
}

const std::string& emailPattern()
{
    static const std::string pattern = [] {
        const std::string atom = R"([^\x00-\x1F\s\^\(\)<>@,;:\\"\.\[\]])";
        const std::string domain = "(" + atom + "+(\\." + atom + "+)*";
        const std::string literal = R"(\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])";
        return "^" + atom + "+(\\." + atom + "+)*@" + domain + "|" + literal + ")$";
    }();
    return pattern;
}

}  // namespace

bool StringUtil::isTrimmedStringEmptyOrNil(const std::optional<std::string>& value)
{
    return !value || trimmed(*value).empty();
}

std::string StringUtil::trimmed(std::string_view value)
{
    int32_t start = 0;
    while (start < static_cast<int32_t>(value.size()) && isWhiteSpaceAt(value, start, true)) {
    }
    // The end stops at `start`, so text of white space alone gives an empty string. For " a "
    // start becomes 1 and end goes from 3 to 2, leaving "a".
    int32_t end = static_cast<int32_t>(value.size());
    while (end > start && isWhiteSpaceAt(value, end, false)) {
    }
    return std::string(value.substr(start, end - start));
}

bool StringUtil::emailValid(std::string_view value)
{
    return matches(value, emailPattern());
}

std::string StringUtil::normalize(std::string_view serverName)
{
    std::string replaced(serverName);
    for (char& c : replaced) {
        if (c == '/')
            c = ':';
    }
    // Without a normalizer the name is still returned, with only its slashes replaced: "a/b" gives
    // "a:b".
    return decomposed(replaced).value_or(replaced);
}

std::optional<std::string> StringUtil::decomposed(std::string_view text)
{
    // Asked of ICU once, through a static of our own: ICU makes the normalizer on first use
    // behind a guard of its own, which the race checker cannot see; this one it can, so every
    // thread that uses the normalizer is ordered after the one that made it.
    static const icu::Normalizer2* const nfkd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFKDInstance(status);
        // A failure is kept as null for the life of the process; later calls return nothing
        // without asking again.
        return U_FAILURE(status) ? nullptr : instance;
    }();
    if (!nfkd)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string StringUtil::validFolderName(std::string_view name)
{
    std::string result(name);
    for (char& c : result) {
        if (std::string_view(kServerFolderNameInvalidChars).find(c) != std::string_view::npos)
            c = '_';
    }
    return result;
}

bool StringUtil::isValidFolderName(std::string_view name)
{
    std::string trimmedName = trimmed(name);
    if (trimmedName.empty() || trimmedName == "." || trimmedName == "..")
        return false;
    // Searches the untrimmed name, while the checks above use the trimmed one: " .. " is refused
    // like "..".
    return name.find_first_of(kServerFolderNameInvalidChars) == std::string_view::npos;
}

std::string StringUtil::random(size_t count)
{
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive, hence the size less one: indexes 0 to 35.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string result;
    result.reserve(count);
    for (size_t i = 0; i < count; ++i)
        result += alphabet[pick(generator)];
    return result;
}

// Searches anywhere in the text; a pattern must carry its own anchors to cover the whole.
bool StringUtil::matches(std::string_view text, std::string_view pattern)
{
    // Compiled patterns are kept; a pattern object may hand out matchers to several threads.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<icu::RegexPattern>, std::less<>> compiled;
    std::shared_ptr<icu::RegexPattern> regex;
    {
        std::lock_guard lock(mutex);
        auto found = compiled.find(pattern);
        if (found != compiled.end()) {
            regex = found->second;
        } else {
            UParseError parseError;
            UErrorCode status = U_ZERO_ERROR;
            regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
            if (U_FAILURE(status))
                regex.reset();
            // A pattern that failed to compile is stored as null too, so it is not compiled again.
            // Once 256 are held, new ones are compiled on each call.
            if (compiled.size() < 256)
                compiled.emplace(std::string(pattern), regex);
        }
    }
    if (!regex)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it must outlive the matcher.
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(subject, status));
    if (U_FAILURE(status))
        return false;
    bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace quorvia
