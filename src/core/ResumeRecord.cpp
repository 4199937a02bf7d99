#include "core/ResumeRecord.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/File.h"
#include "platform/FileOps.h"
#include "core/http/HttpResume.h"
#include "base/SysUtils.h"

namespace {

const char* const kFirstLine = "ZelvorUpdate resume 1";
const char* const kRecordSuffix = ".zelvor-resume";
const char* const kFreshSuffix = ".zelvor-resnew";  // a record being written

std::optional<std::uint64_t> Number(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(text);
}

// A file whose last name goes is freed by the system there and then, and where the file system tells
// the disk of every freed block (mounted with discard) that waits for the disk: tens of milliseconds
// while a large copy is being flushed. The window's thread, which replaces a record every 16 MiB of a
// download, never waits for that: a record is held open while its name goes, and let go here, on a
// thread of its own, which frees it.
class TLateCloser {
public:
    static TLateCloser& Instance() {
        static TLateCloser instance;
        return instance;
    }
    ~TLateCloser() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStopping = true;
        }
        FWork.notify_one();
        if (FThread.joinable()) FThread.join();
    }
    // Takes over file (one not open: nothing).
    void Close(TReadFile file) {
        if (!file.IsOpen()) return;
        std::lock_guard<std::mutex> lock(FMutex);
        FHandles.push_back(std::move(file));
        if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
        FWork.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(FMutex);
        for (;;) {
            FWork.wait(lock, [this] { return FStopping || !FHandles.empty(); });
            if (FHandles.empty()) return;
            TReadFile file = std::move(FHandles.front());
            FHandles.pop_front();
            lock.unlock();
            file.Close();
            lock.lock();
        }
    }

    std::mutex FMutex;
    std::condition_variable FWork;
    std::deque<TReadFile> FHandles;
    bool FStopping = false;
    std::thread FThread;
};

// The file under name, held open so that taking its name away does not free it; none open for none.
// Where the name of an open file cannot be taken (Windows), none is held: the replacement would fail.
TReadFile HoldOpen(const std::string& name) {
    TReadFile file;
    if (NamesOfOpenFilesMove) file.Open(name);
    return file;
}

bool IsDigest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The bytes of the regular file at name, read without following a link; nothing when there is no
// such file or it cannot be read.
std::optional<std::string> ReadRegularFile(const std::string& name) {
    TReadFile file;
    if (!file.Open(name) || !file.IsRegular()) return std::nullopt;
    std::string bytes;
    char block[4096];
    try {
        while (const std::size_t got = file.Read(block, sizeof block)) bytes.append(block, got);
    } catch (const EFileError&) {
        return std::nullopt;
    }
    return bytes;
}

// Writes bytes into a new file at name, created here (never an existing file, never through a link):
// a leftover of that name, which a killed run may leave, goes first. The system's reason, or "";
// nothing is left at name after a failure.
std::string WriteNewFile(const std::string& name, const std::string& bytes) {
    TWriteFile file;
    std::string reason;
    bool taken = false;
    if (!file.CreateNew(name, &reason, &taken) && !(taken && UnlinkFile(name, &reason) && file.CreateNew(name, &reason)))
        return reason;
    try {
        file.Write(bytes.data(), bytes.size());
        file.Close();
    } catch (const EFileError& e) {
        UnlinkFile(name);
        return e.Message();
    }
    return {};
}

}  // namespace

std::string ResumeRecordName(const std::string& target) { return HiddenNameBeside(target, kRecordSuffix); }

bool TResumeRecord::IsOf(const std::string& url, const std::string& digest) const {
    return Url == url && (Digest.empty() || digest.empty() || Digest == digest);
}

std::optional<TResumeRecord> ReadResumeRecord(const std::string& target) {
    const std::optional<std::string> bytes = ReadRegularFile(ResumeRecordName(target));
    if (!bytes) return std::nullopt;
    std::istringstream in(*bytes);
    std::string line;
    if (!std::getline(in, line) || line != kFirstLine) return std::nullopt;
    TResumeRecord record;
    bool url = false, validator = false, length = false, onDisk = false, digest = false;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "url" && !url) {
            record.Url = value;
            url = true;
        } else if (key == "validator" && !validator) {
            record.Validator = value;
            validator = true;
        } else if (key == "length" && !length) {
            if (!value.empty() && !(record.Length = Number(value))) return std::nullopt;
            length = true;
        } else if (key == "ondisk" && !onDisk) {
            const auto n = Number(value);
            if (!n) return std::nullopt;
            record.OnDisk = *n;
            onDisk = true;
        } else if (key == "sha256" && !digest) {
            if (!IsDigest(value)) return std::nullopt;
            record.Digest = value;
            digest = true;
        } else {
            return std::nullopt;
        }
    }
    if (!url || !validator || !length || !onDisk || record.Url.empty() || record.Validator.empty()) return std::nullopt;
    return record;
}

void WriteResumeRecord(const std::string& target, const TResumeRecord& record) {
    std::ostringstream text;
    text << kFirstLine << "\n"
         << "url=" << record.Url << "\n"
         << "validator=" << record.Validator << "\n"
         << "length=" << (record.Length ? std::to_string(*record.Length) : std::string()) << "\n"
         << "ondisk=" << record.OnDisk << "\n";
    // Records of files without a digest stay as earlier builds wrote them, and read them.
    if (!record.Digest.empty()) text << "sha256=" << record.Digest << "\n";
    const std::string name = ResumeRecordName(target);
    const std::string fresh = HiddenNameBeside(target, kFreshSuffix);
    if (const std::string failure = WriteNewFile(fresh, text.str()); !failure.empty()) throw Exception(failure);
    // A rename replaces whatever holds the name, a link included, and writes through nothing.
    TReadFile replaced = HoldOpen(name);
    std::string reason;
    if (!ReplaceFile(fresh, name, &reason)) {
        replaced.Close();
        DeleteFile(fresh);
        throw Exception(reason);
    }
    TLateCloser::Instance().Close(std::move(replaced));
}

void DiscardResumeRecord(const std::string& target) {
    const std::string name = ResumeRecordName(target);
    TReadFile record = HoldOpen(name);
    DeleteFile(name);
    TLateCloser::Instance().Close(std::move(record));
    DeleteFile(HiddenNameBeside(target, kFreshSuffix));
}

bool TLeftoverScan::MayHave(const std::string& target) {
    const std::string folderName = ExtractFilePath(target);
    auto [at, added] = FFolders.try_emplace(folderName);
    TFolder& folder = at->second;
    if (added) {
        // A folder that is not there holds nothing; one that cannot be read may hold anything.
        // Names are kept as the system compares them (NormalizedPath: case-blind on Windows), so that
        // a target listed as "Q.txt" finds the leftovers of "q.txt", which are its own there.
        static const std::string mark = NormalizedPath(".zelvor-");
        const TFolderListing listing = ListFolder(folderName, [&folder](std::string_view name) {
            if (name[0] != '.') return;
            std::string key = NormalizedPath(std::string(name));
            if (key.find(mark) != std::string::npos) folder.Names.insert(std::move(key));
        });
        if (listing == TFolderListing::Missing) {
            folder.Listed = true;
            return false;
        }
        folder.Listed = listing == TFolderListing::Listed;
        if (!folder.Names.empty()) folder.NameMax = NameMax(folderName);
    }
    if (!folder.Listed) return true;
    if (folder.Names.empty()) return false;
    for (const char* suffix : {PartialFileSuffix, BackupPartialSuffix, kRecordSuffix, kFreshSuffix})
        if (folder.Names.count(NormalizedPath(ExtractFileName(HiddenNameBeside(target, suffix, folder.NameMax))))) return true;
    return false;
}

TResumeRecorder::TResumeRecorder(TNewFile& copy, std::string url, std::string digest, const THttpResume& resume,
                                 bool recorded)
    : FCopy(copy), FUrl(std::move(url)), FDigest(std::move(digest)), FResume(resume), FMayExist(recorded) {}

void TResumeRecorder::Write(const char* data, std::size_t size) {
    FCopy.Write(data, size);
    const std::uint64_t synced = FCopy.SyncedBytes();
    if (synced > FRecorded && !FResume.Validator().empty()) Record(synced);
}

void TResumeRecorder::Record(std::uint64_t onDisk) {
    FMayExist = true;
    WriteResumeRecord(FCopy.Target(), {FUrl, FResume.Validator(), FResume.Length(), onDisk, FDigest});
    FRecorded = onDisk;
}

void TResumeRecorder::Emptied() {
    Drop();
    FRecorded = 0;
}

bool TResumeRecorder::Leave() {
    if (FResume.Validator().empty() || FCopy.Size() == 0) {
        Drop();
        return false;
    }
    try {
        FCopy.MakeDurable();
        Record(FCopy.Size());
    } catch (const std::exception&) {
        Drop();
        return false;
    }
    FCopy.Keep();
    return true;
}

// Most files never get a record: nothing to remove costs no system call either.
void TResumeRecorder::Drop() {
    if (!FMayExist) return;
    DiscardResumeRecord(FCopy.Target());
    FMayExist = false;
}
