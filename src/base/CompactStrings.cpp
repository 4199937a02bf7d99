/*
 * Keeps every string's bytes together in FBytes and, per string, its end offset in FEnds. Each
 * push_back appends to both, so string i spans from the previous end to its own.
 */
#include "base/CompactStrings.h"

// Sums the bytes first, so that both buffers are reserved once before any copy.
TCompactStrings::TCompactStrings(const std::vector<std::string>& strings) {
    std::size_t bytes = 0;
    for (const std::string& text : strings) bytes += text.size();
    reserve(strings.size(), bytes);
    for (const std::string& text : strings) push_back(text);
}

// No reserve here; each string grows the buffers as it comes.
TCompactStrings::TCompactStrings(std::initializer_list<std::string_view> strings) {
    for (const std::string_view text : strings) push_back(text);
}

// Appending may reallocate FBytes, which is why an earlier view can dangle after this call.
void TCompactStrings::push_back(std::string_view text) {
    FBytes.append(text);
    FEnds.push_back(FBytes.size());
}

void TCompactStrings::reserve(std::size_t count, std::size_t bytes) {
    FEnds.reserve(FEnds.size() + count);
    FBytes.reserve(FBytes.size() + bytes);
}

void TCompactStrings::clear() {
    FBytes.clear();
    FEnds.clear();
}

void TCompactStrings::shrink_to_fit() {
    FBytes.shrink_to_fit();
    FEnds.shrink_to_fit();
}

std::vector<std::string> TCompactStrings::Strings() const {
    std::vector<std::string> strings;
    strings.reserve(size());
    for (const std::string_view text : *this) strings.emplace_back(text);
    return strings;
}
