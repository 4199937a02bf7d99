// Fuzzes the manifest reader: any bytes as Update.ini, read as the window reads it, and each
// entry's name derived and judged as the run judges it before it writes anything.
// Fails on a crash or a sanitizer report, and when
// - a manifest with a NUL byte is read, or one without is refused,
// - an entry has no "=", an empty key, or a line break,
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

#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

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
    std::vector<std::string> entries;
    try {
        const TIniFile ini(path);
        ini.ReadSectionValues("HTTP", entries);
    } catch (const Exception& e) {
        if (!hasNul) Fail("refused without a NUL byte", e.Message());
        return 0;
    }
    if (hasNul) Fail("read although it has a NUL byte", path);
    for (const std::string& entry : entries) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) Fail("an entry without key", entry);
        if (entry.find_first_of("\r\n") != std::string::npos) Fail("an entry with a line break", entry);
        const std::string name = StringReplaceAll(entry.substr(eq + 1), kBase, "");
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
