#pragma once
// A list of byte strings held in one block of bytes, each found by where it ends: a list of 100,000
// short strings costs their bytes and eight bytes each, where a vector of std::string costs 32 bytes
// and, past 15 bytes, an allocation of its own each. It is read like a vector of string views, and
// strings are only ever added to its end; a view stays valid until the next string is added.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

class TCompactStrings {
public:
    TCompactStrings() = default;
    // From strings held otherwise (the tests, the signing tool): a copy.
    TCompactStrings(const std::vector<std::string>& strings);  // NOLINT: a vector reads as this list
    TCompactStrings(std::initializer_list<std::string_view> strings);

    std::size_t size() const { return FEnds.size(); }
    bool empty() const { return FEnds.empty(); }
    std::string_view operator[](std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : static_cast<std::size_t>(FEnds[index - 1]);
        return std::string_view(FBytes.data() + begin, static_cast<std::size_t>(FEnds[index]) - begin);
    }
    std::string_view back() const { return (*this)[size() - 1]; }
    // The bytes of every string together.
    std::size_t Bytes() const { return FBytes.size(); }

    void push_back(std::string_view text);
    // Room for count more strings of bytes bytes in all, so that a list of known size is held
    // without a copy made while it grows, nor room to spare.
    void reserve(std::size_t count, std::size_t bytes);
    void clear();
    // What is held beyond what the strings need goes.
    void shrink_to_fit();

    std::vector<std::string> Strings() const;
    bool operator==(const TCompactStrings& other) const { return FEnds == other.FEnds && FBytes == other.FBytes; }

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        const_iterator() = default;
        const_iterator(const TCompactStrings* list, std::size_t index) : FList(list), FIndex(index) {}
        std::string_view operator*() const { return (*FList)[FIndex]; }
        const_iterator& operator++() { ++FIndex; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++FIndex; return was; }
        const_iterator& operator--() { --FIndex; return *this; }
        const_iterator& operator+=(difference_type n) { FIndex += static_cast<std::size_t>(n); return *this; }
        const_iterator operator+(difference_type n) const { return {FList, FIndex + static_cast<std::size_t>(n)}; }
        difference_type operator-(const const_iterator& other) const {
            return static_cast<difference_type>(FIndex) - static_cast<difference_type>(other.FIndex);
        }
        std::string_view operator[](difference_type n) const { return *(*this + n); }
        bool operator==(const const_iterator& other) const { return FIndex == other.FIndex; }
        auto operator<=>(const const_iterator& other) const { return FIndex <=> other.FIndex; }

    private:
        const TCompactStrings* FList = nullptr;
        std::size_t FIndex = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    std::string FBytes;
    std::vector<std::uint64_t> FEnds;  // per string, the end of its bytes in FBytes
};
