#include "core/RunLog.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/FileOps.h"

namespace {

constexpr std::string_view BlockStart = "=== ";
// A line longer than this (a hostile manifest's name of megabytes, say) keeps its first and last
// bytes: the log stays readable, and each line stays one small write.
constexpr std::size_t MostLineBytes = 1024;
constexpr std::size_t LineHead = 800;
constexpr std::size_t LineTail = 200;

std::function<void()>& BeforeRenameHook() {
    static std::function<void()> hook;
    return hook;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// text as one line of the log: line breaks (a box's "\r\r") become one blank, other control
// characters "?", and a long text is shortened between whole characters.
std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(std::min(text.size(), MostLineBytes + 8));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        }
    }
    if (line.size() <= MostLineBytes) return line;
    std::size_t head = LineHead;
    while (head > 0 && IsContinuation(line[head])) --head;
    std::size_t tail = line.size() - LineTail;
    while (tail < line.size() && IsContinuation(line[tail])) ++tail;
    return line.substr(0, head) + "\xE2\x80\xA6" + line.substr(tail);
}

// A moment in UTC, "YYYY-MM-DD HH:MM:SS" or, timeOnly, "HH:MM:SS".
std::string UtcText(std::chrono::system_clock::time_point at, bool timeOnly) {
    using namespace std::chrono;
    const auto day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(floor<seconds>(at - day));
    char text[40];
    if (timeOnly)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    else
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
    return text;
}

std::string Seconds(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000.0);
    return text;
}

}  // namespace

std::string KeptLogTail(std::string_view log, const TLogLimits& limits) {
    // Where each block begins: at a line that starts the block's way.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < log.size();) {
        if (log.substr(at, BlockStart.size()) == BlockStart) starts.push_back(at);
        const std::size_t end = log.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    // The latest blocks that fit, from the end; a block that does not fit ends the search, so what is
    // kept is always the latest runs, without a gap.
    std::size_t from = log.size();
    std::size_t kept = 0;
    for (std::size_t i = starts.size(); i-- > 0;) {
        if (kept == limits.EarlierRuns) break;
        // The last block gets the line end it may lack: count it.
        const std::size_t bytes = log.size() - starts[i] + (log.empty() || log.back() == '\n' ? 0 : 1);
        if (bytes > limits.EarlierBytes) break;
        from = starts[i];
        ++kept;
    }
    std::string tail(log.substr(from));
    if (!tail.empty() && tail.back() != '\n') tail += '\n';
    return tail;
}

TLogFile::TLogFile(std::string path, TLogLimits limits) : FPath(std::move(path)), FLimits(limits) {}

std::string TLogFile::DefaultPath() {
    const std::string folder = UserStateFolder();
    if (folder.empty()) return "";
    return folder + "ZelvorUpdate" + PathDelim + "update.log";
}

void TLogFile::SetBeforeRenameForTesting(std::function<void()> hook) { BeforeRenameHook() = std::move(hook); }

void TLogFile::BeginBlock() {
    if (FPath.empty()) return;
    // A trimmed log is another file: the handle on the one before would write where no one reads.
    FFile.Close();
    Trim();
    const std::size_t slash = FPath.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) MakeFolders(FPath.substr(0, slash));
    FFile.Open(FPath);
}

void TLogFile::Line(const std::string& line) {
    if (!FFile.IsOpen()) return;
    FFile.Append(line + '\n');
}

void TLogFile::Trim() {
    const std::string fresh = FPath + ".new";
    UnlinkFile(fresh);  // a trim that a kill interrupted
    TReadFile file;
    if (!file.Open(FPath) || !file.IsRegular()) return;
    try {
        const std::uint64_t size = file.Size();
        // Only the last EarlierBytes can be kept; one byte before them tells whether they start a line.
        const std::uint64_t want = std::min<std::uint64_t>(size, FLimits.EarlierBytes + 1);
        std::string text(static_cast<std::size_t>(want), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const std::size_t read = file.ReadAt(size - want + got, text.data() + got, text.size() - got);
            if (read == 0) break;
            got += read;
        }
        text.resize(got);
        file.Close();
        std::string_view whole(text);
        if (want < size) {
            const std::size_t lineEnd = whole.find('\n');
            whole = lineEnd == std::string_view::npos ? std::string_view() : whole.substr(lineEnd + 1);
        }
        const std::string kept = KeptLogTail(whole, FLimits);
        if (want == size && kept == text) return;  // nothing to let go
        // Made as the log is (its owner's alone, never through a link), in one write.
        TAppendFile copy;
        if (!copy.Open(fresh) || !copy.Append(kept)) {
            copy.Close();
            UnlinkFile(fresh);
            return;
        }
        copy.Close();
        if (BeforeRenameHook()) BeforeRenameHook()();
        if (!ReplaceFile(fresh, FPath)) UnlinkFile(fresh);
    } catch (const std::exception&) {
        UnlinkFile(fresh);
    }
}

TRunLog::TRunLog(TLogLines* out, TLogLimits limits, TClock clock)
    : FOut(out), FLimits(limits), FClock(clock ? std::move(clock) : TClock([] { return std::chrono::system_clock::now(); })) {}

void TRunLog::Write(const std::string& text, bool always) {
    // Called under FLock.
    if (!FOut) return;
    std::string line = UtcText(FClock(), true) + ' ' + OneLine(text);
    if (!always && FBlockBytes + line.size() + 1 > FLimits.BlockBytes) {
        ++FLeftOut;
        return;
    }
    FBlockBytes += line.size() + 1;
    try {
        FOut->Line(line);
    } catch (...) {
        // A log that cannot be written loses the line, and nothing else.
    }
}

void TRunLog::BeginRun(const std::string& programFolder) {
    const std::lock_guard<std::mutex> hold(FLock);
    if (!FOut) return;
    try {
        FOut->BeginBlock();
    } catch (...) {
    }
    FStart = FClock();
    FInRun = true;
    FProxyWritten = false;
    FBlockBytes = 0;
    FLeftOut = 0;
    std::string header(BlockStart);
    header += "ZelvorUpdate run of ";
    header += UtcText(FStart, false);
    header += " UTC";
    FBlockBytes += header.size() + 1;
    try {
        FOut->Line(header);
    } catch (...) {
    }
    Write("program folder " + programFolder);
}

void TRunLog::Manifest(const std::string& version, const std::string& publicKey) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write("manifest " + (version.empty() ? std::string("without [Version]") : "[Version] " + version) + ", " +
          (publicKey.empty() ? std::string("unsigned (this build checks no signature)")
                             : "signed, checked with the key " + publicKey));
}

void TRunLog::Proxy(const std::string& host) {
    const std::lock_guard<std::mutex> hold(FLock);
    if (FProxyWritten && host == FProxy) return;
    FProxy = host;
    FProxyWritten = true;
    Write("proxy " + (host.empty() ? std::string("none, direct") : host));
}

void TRunLog::UpToDate(const std::string& name) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": up to date");
}

void TRunLog::Assembled(const std::string& name, std::size_t blocks, std::size_t blocksHeld, std::uint64_t bytesFetched) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": assembled from " + std::to_string(blocks) + " blocks (" + std::to_string(blocksHeld) +
          " from the present copy), " + std::to_string(bytesFetched) + " bytes fetched");
}

void TRunLog::Fetched(const std::string& name, std::uint64_t bytes, bool resumed) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + (resumed ? ": fetched, " : ": fetched whole, ") + std::to_string(bytes) +
          (resumed ? " bytes in all with those resumed" : " bytes"));
}

void TRunLog::Resumed(const std::string& name, std::uint64_t fromByte) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": resumed from byte " + std::to_string(fromByte));
}

void TRunLog::Retry(const std::string& name, int retry, std::chrono::milliseconds wait, const std::string& cause) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": " + cause + "; retry " + std::to_string(retry) + " after " + Seconds(wait));
}

void TRunLog::Failed(const std::string& name, const std::string& cause) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": failed: " + cause);
}

void TRunLog::Note(const std::string& name, const std::string& what) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write(name + ": " + what);
}

void TRunLog::Box(const std::string& text, const std::string& answer) {
    const std::lock_guard<std::mutex> hold(FLock);
    Write("box \"" + text + "\"" + (answer.empty() ? std::string() : ", answered " + answer));
}

void TRunLog::EndRun(const std::string& how) {
    const std::lock_guard<std::mutex> hold(FLock);
    if (!FInRun) return;
    FInRun = false;
    if (FLeftOut > 0) Write(std::to_string(FLeftOut) + " further lines left out", true);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(FClock() - FStart);
    Write("ended: " + how + ", after " + Seconds(took), true);
}
