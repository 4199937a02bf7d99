// The names and paths of the file facility on Windows: the separators (both "\" and "/"), the
// parts of a path, the comparison of two spellings of one file (case-blind, as the system compares
// them), the names Windows cannot hold, whether a name stays inside a folder, and the hidden names
// beside a file. What the file operations do with those names is FileOps.cpp's.
#include "platform/FileOps.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/Digest.h"
#include "platform/win32/FileNames.h"
#include "platform/win32/WinText.h"

using WinText::Utf8;
using WinText::Wide;

namespace Win32Names {

bool IsDelimiter(char c) { return c == '/' || c == '\\'; }

std::size_t LastDelimiter(const std::string& fileName) {
    for (std::size_t i = fileName.size(); i-- > 0;)
        if (IsDelimiter(fileName[i])) return i;
    return std::string::npos;
}

// The length of a path's root: "C:\", "\\server\share\", "\\?\..." (taken whole, as the system
// takes it), "\" or "C:"; 0 for a relative path.
std::size_t RootLength(const std::string& path) {
    if (path.size() >= 4 && IsDelimiter(path[0]) && IsDelimiter(path[1]) && (path[2] == '?' || path[2] == '.') &&
        IsDelimiter(path[3]))
        return path.size();
    if (path.size() >= 2 && IsDelimiter(path[0]) && IsDelimiter(path[1])) {
        // \\server\share\ .
        std::size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !IsDelimiter(path[at])) ++at;
            if (at < path.size()) ++at;
        }
        return at;
    }
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return path.size() >= 3 && IsDelimiter(path[2]) ? 3 : 2;
    return !path.empty() && IsDelimiter(path[0]) ? 1 : 0;
}

namespace {

// The path with backslashes alone, "." parts, repeated separators and "name\.." pairs taken out, as
// the system itself would tidy it (the \\?\ prefix turns that tidying off): the case is kept.
std::string TidyPath(const std::string& fileName) {
    const std::size_t rootLength = RootLength(fileName);
    std::string root = fileName.substr(0, rootLength);
    std::replace(root.begin(), root.end(), '/', '\\');
    if (rootLength == fileName.size() && rootLength >= 4 && root[2] == '?') return root;
    std::vector<std::string> parts;
    std::size_t at = rootLength;
    while (at < fileName.size()) {
        std::size_t end = at;
        while (end < fileName.size() && !IsDelimiter(fileName[end])) ++end;
        const std::string part = fileName.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (rootLength == 0) parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string tidy = root;
    for (std::size_t i = 0; i < parts.size(); ++i) tidy += (i ? "\\" : "") + parts[i];
    if (!parts.empty() && IsDelimiter(fileName.back())) tidy += '\\';
    return tidy.empty() ? std::string(".") : tidy;
}

}  // namespace

// A path as every Win32 call here takes it.
std::wstring SysPath(const std::string& fileName) { return WinText::SystemPath(TidyPath(fileName)); }

std::wstring UpperCase(const std::wstring& text) {
    if (text.empty()) return text;
    std::wstring upper(text.size(), L'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                                       static_cast<int>(text.size()), upper.data(), static_cast<int>(upper.size()),
                                       nullptr, nullptr, 0);
    if (length <= 0) return text;
    upper.resize(static_cast<std::size_t>(length));
    return upper;
}

DWORD AttributesOf(const std::string& fileName) { return ::GetFileAttributesW(SysPath(fileName).c_str()); }

bool IsFolder(DWORD attributes) {
    return attributes != NoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace Win32Names

using namespace Win32Names;

namespace {

// The final path of an existing file or folder, links followed, in upper case, without its prefix
// and its trailing separator; "" when it cannot be told.
std::wstring FinalPathOf(const std::string& fileName) {
    THandle handle(::CreateFileW(SysPath(fileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.Valid()) return {};
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle.h, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0) path = path.substr(4);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return UpperCase(path);
}

// True when the folder of folder + name, links resolved, lies inside folder.
bool LinkedFolderIsInside(const std::string& folder, const std::string& name) {
    const std::wstring base = FinalPathOf(folder);
    const std::size_t at = LastDelimiter(name);
    const std::wstring parent = FinalPathOf(folder + "\\" + name.substr(0, at));
    if (base.empty() || parent.empty()) return false;
    return parent.compare(0, base.size(), base) == 0 && (parent.size() == base.size() || parent[base.size()] == L'\\');
}

}  // namespace

std::size_t NameMax(const std::string& folder) {
    thread_local std::string lastFolder;
    thread_local std::size_t lastMax = 0;
    if (lastMax != 0 && folder == lastFolder) return lastMax;
    DWORD max = 0;
    std::wstring volume(MAX_PATH + 1, L'\0');
    const std::string at = folder.empty() ? std::string(".\\") : folder;
    if (::GetVolumePathNameW(SysPath(at).c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        if (!::GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, &max, nullptr, nullptr, 0)) max = 0;
    lastFolder = folder;
    lastMax = max >= 64 ? static_cast<std::size_t>(max) : 255;
    return lastMax;
}

std::size_t NameLength(const std::string& name) { return Wide(name).size(); }

std::string ExtractFilePath(const std::string& fileName) {
    const std::size_t at = LastDelimiter(fileName);
    return at == std::string::npos ? std::string() : fileName.substr(0, at + 1);
}

std::string ExtractFileName(const std::string& fileName) {
    const std::size_t at = LastDelimiter(fileName);
    return at == std::string::npos ? fileName : fileName.substr(at + 1);
}

std::string ChangeFileExt(const std::string& fileName, const std::string& extension) {
    const std::size_t delimiter = LastDelimiter(fileName);
    const std::size_t dot = fileName.rfind('.');
    if (dot != std::string::npos && (delimiter == std::string::npos || dot > delimiter))
        return fileName.substr(0, dot) + extension;
    return fileName + extension;
}

std::string NormalizedPath(const std::string& fileName) { return Utf8(UpperCase(Wide(TidyPath(fileName)))); }

std::optional<std::string> UnfitFileName(const std::string& name) {
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0) == 0 &&
        !name.empty())
        return std::string("it is no UTF-8, which Windows names are made of");
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == "." || part == "..") continue;  // for the folder's own checks
        const std::string quoted = "its part \"" + part + "\"";
        for (const char c : part)
            if (std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 32)
                return quoted + " holds \"" + std::string(1, c) + "\", which Windows keeps out of names";
        if (part.back() == '.' || part.back() == ' ')
            return quoted + " ends in " + (part.back() == '.' ? "a dot" : "a blank") + ", which Windows drops from names";
        if (NameLength(part) > 255) return quoted + " is longer than the 255 units of a Windows name";
        // A device's name stands for the device whatever extension follows, and blanks before it.
        std::string stem = part.substr(0, part.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        const std::string upper = Utf8(UpperCase(Wide(stem)));
        bool device = std::find(std::begin(devices), std::end(devices), upper) != std::end(devices);
        if ((upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0)) {
            const std::string digit = upper.substr(3);
            device = device || (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
                     digit == "\xC2\xB2" || digit == "\xC2\xB3";
        }
        if (device) return quoted + " is the name of a device on Windows";
    }
    return std::nullopt;
}

bool IsInsideFolder(const std::string& folder, const std::string& name) {
    // A drive ("C:x"), a stream ("x:y") and a root ("\x") all lead elsewhere.
    if (name.find(':') != std::string::npos || (!name.empty() && IsDelimiter(name[0]))) return false;
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = at;
        while (end < name.size() && !IsDelimiter(name[end])) ++end;
        parts.push_back(name.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string& part : parts)
        if (part == "..") return false;
    // Only a link (a reparse point: a symbolic link or a junction) among the name's own folders can
    // lead elsewhere.
    std::string at = folder;
    if (!at.empty() && !IsDelimiter(at.back())) at += '\\';
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == ".") continue;
        at += parts[i];
        const DWORD attributes = AttributesOf(at);
        if (attributes != NoAttributes && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return LinkedFolderIsInside(folder, name);
        if (!IsFolder(attributes)) return true;  // nothing below it exists to lead anywhere
        at += '\\';
    }
    return true;
}

bool TInsideFolder::operator()(const std::string& name) {
    const std::size_t at = LastDelimiter(name);
    if (at == std::string::npos || name.find(':') != std::string::npos || IsDelimiter(name[0]))
        return IsInsideFolder(FFolder, name);
    for (std::size_t from = 0; from <= name.size();) {
        std::size_t end = from;
        while (end < name.size() && !IsDelimiter(name[end])) ++end;
        if (name.compare(from, end - from, "..") == 0 && end - from == 2) return false;
        from = end + 1;
    }
    // Two spellings of one folder share their answer.
    const std::string parent = NormalizedPath(name.substr(0, at));
    const auto known = FParents.find(parent);
    if (known != FParents.end()) return known->second;
    const bool inside = IsInsideFolder(FFolder, name);
    FParents.emplace(parent, inside);
    return inside;
}

std::string HiddenNameBeside(const std::string& target, const std::string& suffix) {
    return HiddenNameBeside(target, suffix, NameMax(ExtractFilePath(target)));
}

std::string HiddenNameBeside(const std::string& target, const std::string& suffix, std::size_t nameMax) {
    const std::string leaf = ExtractFileName(target);
    if (1 + NameLength(leaf) + NameLength(suffix) <= nameMax) return ExtractFilePath(target) + "." + leaf + suffix;
    // A name near the limit would not fit with the marks around it: its start is kept, so that a
    // leftover is still recognisable, and a digest of the whole name keeps two such names apart.
    TSha256 digest;
    digest.Update(leaf.data(), leaf.size());
    const std::string tag = "~" + digest.HexDigest().substr(0, 16);
    const std::size_t room = nameMax - 1 - tag.size() - NameLength(suffix);
    // Whole characters, counted in UTF-16 units: one below U+10000, two from there on.
    std::size_t keep = 0, units = 0;
    while (keep < leaf.size()) {
        const unsigned char lead = static_cast<unsigned char>(leaf[keep]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, leaf.size() - keep);
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > room) break;
        units += width;
        keep += length;
    }
    return ExtractFilePath(target) + "." + leaf.substr(0, keep) + tag + suffix;
}
