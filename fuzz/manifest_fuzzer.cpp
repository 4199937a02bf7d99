// Fuzzes the manifest reader: any bytes as Update.ini, read as the window reads it, and each
// entry's name derived and judged as the run judges it before it writes anything.
// Fails on a crash or a sanitizer report, and when
// - a manifest with a NUL byte is read, or one without is refused but for a UTF-16 byte order mark,
// - the entries read a few bytes at a time are not those read whole,
// - an entry has no "=", an empty key, or a line break,
// - an entry is refused or taken by one of LocalNameOf and CheckFileEntry and not the other, or a
//   URL as shown holds its password,
// - a URL that starts with the base and has no "%", "?" or "#" gets another name than the base
//   removed from it, as every earlier version named it,
// - a row shows another name than the file's, or a name taken is empty, ends in "/", or, from a URL
//   without "%", "?" or "#", is longer than its URL,
// - a name judged inside the program folder is absolute or has a ".." part,
// - a name's partial copy or backup would land in another folder than the name itself.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "core/LocalName.h"
#include "core/Manifest.h"
#include "platform/FileOps.h"
#include "core/IniFile.h"
#include "base/SysUtils.h"

namespace {

const std::string kBase = "http://127.0.0.1:8787/update/";
std::string gFolder;  // a program folder of the fuzzer's own, with a trailing separator

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "manifest fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

bool HasDotDotPart(const std::string& name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0) return true;
        if (end == name.size()) return false;
        start = end + 1;
    }
}

// Whether a URL as shown still holds what stands between "://" and the last "@" before its path,
// past the first ":" (the password; where there is no ":", the user name), rather than "***".
bool ShowsUserInfo(const std::string& shown) {
    const std::size_t scheme = shown.find("://");
    if (scheme == std::string::npos) return false;
    const std::size_t begin = scheme + 3;
    const std::size_t end = std::min(shown.find_first_of("/?#", begin), shown.size());
    const std::string authority = shown.substr(begin, end - begin);
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos) return false;
    const std::size_t colon = authority.find(':');
    return (colon < at ? authority.substr(colon + 1, at - colon - 1) : authority.substr(0, at)) != "***";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvor-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp", std::strerror(errno));
    gFolder = pattern + "/";
    std::atexit([] {
        ::unlink((gFolder + "Update.ini").c_str());
        ::rmdir(gFolder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = gFolder + "Update.ini";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        Fail("cannot write", path);
    }
    const bool hasNul = std::memchr(data, 0, size) != nullptr;
    const bool hasBom = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
    std::vector<std::string> entries;
    try {
        const TIniFile ini(path);
        ini.ReadSectionValues("HTTP", entries);
    } catch (const Exception& e) {
        if (!hasNul && !hasBom) Fail("refused without a NUL byte or a byte order mark", e.Message());
        return 0;
    }
    if (hasNul || hasBom) Fail("read although it has a NUL byte or a byte order mark", path);
    {
        std::vector<std::string> pieces;
        TIniFile(path, 1 + size % 7).ReadSectionValues("HTTP", pieces);
        if (pieces != entries) Fail("other entries when read a few bytes at a time", path);
    }
    for (const std::string& entry : entries) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) Fail("an entry without key", entry);
        if (entry.find_first_of("\r\n") != std::string::npos) Fail("an entry with a line break", entry);
        const std::string url = entry.substr(eq + 1);
        const TLocalName local = LocalNameOf(url, kBase);
        std::string refusal;
        try {
            CheckFileEntry(entry, kBase);
        } catch (const Exception& e) {
            refusal = e.Message();
        }
        if (refusal.empty() != local.fault.empty()) Fail("the check and the name disagree", entry);
        if (ShowsUserInfo(UrlForDisplay(url)) || (UrlForDisplay(url) != url && local.caption.find(url) != std::string::npos))
            Fail("a password shown", entry);
        if (!refusal.empty()) continue;
        const std::string& name = local.name;
        if (local.caption != name) Fail("a row shows another name than the file's", entry);
        if (url.rfind(kBase, 0) == 0 && url.find_first_of("%?#") == std::string::npos &&
            name != StringReplaceAll(url, kBase, ""))
            Fail("a name other than every earlier version's", entry);
        if (name.empty() || name.back() == '/') Fail("a name of no file taken", entry);
        if (url.find_first_of("%?#") == std::string::npos && name.size() > url.size())
            Fail("a name longer than its URL", entry);
        if (!IsInsideFolder(gFolder, name)) continue;
        if (!name.empty() && name[0] == '/') Fail("an absolute name judged inside", name);
        if (HasDotDotPart(name)) Fail("a name with .. judged inside", name);
        const std::string target = gFolder + name;
        if (ExtractFilePath(PartialFileName(target)) != ExtractFilePath(target))
            Fail("a partial copy in another folder", name);
        if (ExtractFilePath(ChangeFileExt(target, ".BAK")) != ExtractFilePath(target))
            Fail("a backup in another folder", name);
    }
    return 0;
}
