/*
 * Encodes and decodes percent sequences and merges query parameters into an address by working on
 * its text alone. The merge cuts the address into base, query and fragment, filters the old items
 * by decoded name, adds the new ones encoded, and joins the parts again.
 */
#include "CoreLib/Base/NetworkUtil.h"

#include <cctype>

namespace quorvia {

std::string NetworkUtil::percentEncodeQueryComponent(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char is not allowed in isalnum and would give a negative index
    // into hex.
    for (unsigned char c : text) {
        // The signs that shape a query, such as &, =, +, # and %, are not in this list and get
        // encoded; a space becomes %20.
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
                     c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';' || c == ':' ||
                     c == '@' || c == '/' || c == '?';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string NetworkUtil::percentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A % without two hex digits after it is copied as it stands, so "100%" stays "100%". A
        // plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string NetworkUtil::URLByAppendingQueryParameters(const std::string& url, const QueryParameters& parameters)
{
    if (parameters.empty())
        return url;
    std::string fragment;
    std::string rest = url;
    // The fragment comes off first, so a question mark inside it is not taken for the start of the
    // query.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        fragment = rest.substr(hash);
        rest.resize(hash);
    }
    std::string query;
    if (auto question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }
    std::vector<std::string> items;
    size_t start = 0;
    while (!query.empty() && start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Decoded for the comparison only; a kept item goes back in its own spelling. An item
        // without "=" is all name.
        std::string name = percentDecode(item.substr(0, item.find('=')));
        bool replaced = false;
        for (const auto& [key, value] : parameters)
            replaced = replaced || key == name;
        if (!replaced && !item.empty())
            items.push_back(item);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    // Added after the kept items: "p?a=1&b=2#f" with b set to 3 gives "p?a=1&b=3#f".
    for (const auto& [key, value] : parameters)
        items.push_back(percentEncodeQueryComponent(key) + "=" + percentEncodeQueryComponent(value));
    std::string result = rest + "?";
    for (size_t i = 0; i < items.size(); ++i)
        result += (i ? "&" : "") + items[i];
    return result + fragment;
}

}  // namespace quorvia
