#pragma once
// The record that lets a later run go on with a partial copy a run left behind (a failure, a killed
// process): a small text file of the program's own, hidden beside the partial copy, that says which
// URL the copy is of, under which validator it was fetched, the whole file's length where known, and
// how many of the copy's first bytes are known to be on disk, and the digest the manifest gave the
// file where it gave one. It never claims more than that: it is written only after the background
// flush (or a flush of its own) has taken those bytes to disk, so after a power cut too a resumed copy
// holds no byte that was not there. Like every file the program writes, it is written under a new
// name, never through a link, and renamed over the one before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/Stream.h"

class TNewFile;
class THttpResume;

struct TResumeRecord {
    std::string Url;
    std::string Validator;                 // the strong ETag or Last-Modified of the file's first answer
    std::optional<std::uint64_t> Length;   // the whole file's length, where an answer told it
    std::uint64_t OnDisk = 0;              // the copy's first bytes known to be on disk
    std::string Digest;                    // the manifest's SHA-256 of the file, lower-case hex; "" for none

    // Whether a fetch of url whose manifest gives digest ("" for none) may go on with this record's
    // copy: the same URL, and no two digests that differ. A server's validator alone cannot tell
    // two versions apart that were published within one second of Last-Modified; the manifest's
    // digest can. A record written without a digest (by an earlier build, or of a file without one)
    // is judged by its URL alone.
    bool IsOf(const std::string& url, const std::string& digest) const;
};

// ".NAME.zelvor-resume" beside target (shortened like the partial copy's name where need be).
std::string ResumeRecordName(const std::string& target);
// The record of target's partial copy; nothing when there is none or it is not one (damaged, of
// another format version, not a regular file). A record without a digest line is read as one
// without a digest.
std::optional<TResumeRecord> ReadResumeRecord(const std::string& target);
// Replaces the record in one step. Raises Exception with the system's reason.
void WriteResumeRecord(const std::string& target, const TResumeRecord& record);
void DiscardResumeRecord(const std::string& target);

// Which targets of a run have leftovers of an interrupted run beside them: a partial copy, its record,
// or a record half written. Each folder is listed once, so that a list of many files whose folders
// hold few leftovers costs a few calls, not several per file. Where a folder cannot be listed, every
// target in it counts as having some.
class TLeftoverScan {
public:
    // False only when target certainly has none of them.
    bool MayHave(const std::string& target);

private:
    struct TFolder {
        bool Listed = false;
        std::size_t NameMax = 0;
        std::unordered_set<std::string> Names;  // the hidden names of the program's own found in it, as NormalizedPath gives them
    };
    std::unordered_map<std::string, TFolder> FFolders;
};

// Passes a download's bytes on to its copy and keeps the copy's record in step with what of it is on
// disk, as the background flush takes it there (every 16 MiB). No record is written for a download
// that could not be resumed (no validator). digest is the manifest's for the file ("" for none).
class TResumeRecorder : public TStream {
public:
    // recorded: a record of the copy's target may be there already (one was found when the fetch began).
    TResumeRecorder(TNewFile& copy, std::string url, std::string digest, const THttpResume& resume,
                    bool recorded = true);
    void Write(const char* data, std::size_t size) override;
    // The copy was emptied: its record goes at once.
    void Emptied();
    // The run gives up on the file: true when the copy can stay for a later run, which then has its
    // whole copy on disk and its record; false when the copy is of no use (no validator, empty).
    bool Leave();
    // The copy is complete or given up for good: no record stays.
    void Drop();

private:
    void Record(std::uint64_t onDisk);

    TNewFile& FCopy;
    std::string FUrl;
    std::string FDigest;
    const THttpResume& FResume;
    std::uint64_t FRecorded = 0;
    bool FMayExist;  // a record of the target may be on disk, an earlier run's or this recorder's
};
