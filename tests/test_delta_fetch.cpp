// A changed file assembled from its present copy and its block index: which requests go out, what
// the copy ends up holding, and that every kind of trouble ends in the whole fetch rather than a
// failure; the multipart body reader on its own.

#include <random>
#include <string>
#include <vector>

#include <QTimer>

#include "core/BlockIndex.h"
#include "core/BlockMatcher.h"
#include "FormFixture.h"
#include "ScriptedServer.h"
#include "Search.h"
#include "core/http/ByteRanges.h"
#include "platform/Digest.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"

namespace {

using TSpans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Seeds a Mersenne Twister with seed, so each seed gives the same n bytes on every run. Each byte
// is one generator output narrowed to a char, so any byte value, zero included, can appear.
std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Hashes the whole string in one Update and returns the hex digest. Run writes this form into the
// manifest's [SHA256] and [Blocks] entries, so these entries stay comparable with what the client
// computes.
std::string Sha256Of(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// ---- The multipart body ----

class TStringStream : public TStream {
public:
    // Gathers everything the sink writes, in order, so a test can compare the passed-on bytes as
    // one string.
    std::string bytes;
    void Write(const char* data, std::size_t size) override { bytes.append(data, size); }
};

// Each inclusive span [first, last] becomes a part with its Content-Range and its last-first+1
// bytes. For example, {100, 2099} of a 5000-byte file gives "bytes 100-2099/5000" and 2000 bytes.
// Every delimiter, the first included, is preceded by CRLF.
std::string Multipart(const std::string& file, const TSpans& spans, const std::string& boundary = "00000000001") {
    std::string body;
    for (const auto& [first, last] : spans)
        body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(file.size()) + "\r\n\r\n" +
                file.substr(first, last - first + 1);
    // The closing delimiter carries the trailing "--" that marks the end of the body.
    return body + "\r\n--" + boundary + "--\r\n";
}

TEST(ByteRangesTest, PartsAreAnnouncedAndTheirBytesPassedOnInWhateverPiecesTheyCome) {
    const std::string file = Random(5000, 7);
    const TSpans spans = {{0, 9}, {100, 2099}, {4990, 4999}};
    // The text before the first delimiter must be skipped, not taken as a part.
    const std::string body = "preamble\r\n" + Multipart(file, spans);
    // Writing in pieces of 1 byte, 7 bytes and the whole body makes delimiters, headers and part
    // data fall across Write calls in different places.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), body.size()}) {
        TStringStream data;
        TSpans seen;
        // The announcement callback writes "|" into the same stream as the data. The expected
        // string then shows that each part is announced before any of its bytes arrive.
        TByteRangesSink sink("00000000001", [&](std::uint64_t f, std::uint64_t l) {
            seen.emplace_back(f, l);
            data.bytes += "|";
        }, data);
        // The last piece is cut short by min so the loop never reads past the body.
        for (std::size_t at = 0; at < body.size(); at += piece) sink.Write(body.data() + at, std::min(piece, body.size() - at));
        EXPECT_NO_THROW(sink.Finish());
        EXPECT_EQ(seen, spans) << piece;
        // The three spans hold 10, 2000 and 10 bytes. substr(4990) takes the last 10 bytes, so the
        // third span runs to the end of the file.
        EXPECT_TRUE(data.bytes == "|" + file.substr(0, 10) + "|" + file.substr(100, 2000) + "|" + file.substr(4990)) << piece;
    }
    EXPECT_EQ(ByteRangesBoundary("multipart/byteranges; boundary=00000000001"), "00000000001");
    // The media type and the parameter name match in any case. Other parameters are skipped, and a
    // quoted value comes back without its quotes.
    EXPECT_EQ(ByteRangesBoundary("Multipart/ByteRanges;charset=x; Boundary=\"a b\""), "a b");
    EXPECT_EQ(ByteRangesBoundary("application/octet-stream"), std::nullopt);
    EXPECT_EQ(ByteRangesBoundary("multipart/byteranges"), std::nullopt);
    // A boundary of 71 characters is refused like a missing one.
    EXPECT_EQ(ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'x')), std::nullopt);
}

TEST(ByteRangesTest, ABodyThatCannotBeOneIsRefused) {
    const std::string file = Random(300, 8);
    const std::string good = Multipart(file, {{0, 99}});
    const struct {
        const char* what;
        std::string body;
        bool finished;  // refused only at the end
    } cases[] = {
        {"a part without Content-Range", "--b\r\nContent-Type: x\r\n\r\nabc\r\n--b--\r\n", false},
        {"an unreadable Content-Range", "--b\r\nContent-Range: bytes 9-1/300\r\n\r\n", false},
        {"a line too long", "--b\r\nX-Long: " + std::string(2000, 'x') + "\r\n", false},
        {"too many header lines", "--b\r\n" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "X: y\r\n"; return s; }(), false},
        {"text between the parts", "--b\r\nContent-Range: bytes 0-2/300\r\n\r\nabc\r\ngarbage\r\n--b--\r\n", false},
        {"no closing delimiter", "--b\r\nContent-Range: bytes 0-2/300\r\n\r\nabc\r\n", true},
        {"cut inside a part", "--b\r\nContent-Range: bytes 0-99/300\r\n\r\nabc", true},
        {"no part at all", "--b--\r\n", false},
    };
    // Cases marked finished must get through Write and be refused only by Finish. The others must
    // throw from Write before reaching the check below it.
    for (const auto& c : cases) {
        TStringStream data;
        TByteRangesSink sink("b", [](std::uint64_t, std::uint64_t) {}, data);
        try {
            sink.Write(c.body.data(), c.body.size());
            EXPECT_TRUE(c.finished) << c.what << ": taken while written";
            sink.Finish();
            // Reached only if Finish accepted the body, which no case allows.
            ADD_FAILURE() << c.what << ": taken";
        } catch (const EHttpError& e) {
            // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("invalid answer from the server: ", 0), 0u) << c.what << ": " << e.what();
        }
    }
}

// ---- Runs ----

// What the server has: the new file and its index; the client's present copy differs in two places.
struct Release {
    // 200000 random bytes are the client's present copy. newFile is derived from them in the
    // constructor.
    std::string oldFile = Random(200000, 1);
    std::string newFile;
    std::string index;
    TSpans missing;

    // Replacing 5 bytes at 10000 leaves the length alone. Inserting the 14-byte text at 150000
    // shifts every later byte, so newFile is 200014 bytes. The matcher must still find the shifted
    // blocks.
    Release() {
        newFile = oldFile;
        newFile.replace(10000, 5, "AAAAA");
        newFile.insert(150000, "inserted bytes");
    }
    // Builds the index from newFile on disk and keeps its serialized bytes as what the server
    // hands out. It then matches the old copy against the index, as the client is expected to do,
    // and keeps the spans still missing. The tests compare the client's Range header against these
    // spans.
    void Index(const TempFolder& scratch) {
        scratch.write("new", newFile);
        const TBlockIndex made = MakeBlockIndex(scratch / "new");
        index = BlockIndexBytes(made);
        TBlockMatcher matcher(made, oldFile.size());
        SearchCopy(matcher, oldFile, 1 << 20);
        missing = MissingSpans(made, matcher.Sources());
    }
};

// Joins the spans with commas. For example, {{0,9},{100,2099}} gives "Range: bytes=0-9,100-2099",
// the text that Asked extracts from a request.
std::string RangeHeader(const TSpans& spans) {
    std::string value;
    for (const auto& [f, l] : spans) value += (value.empty() ? "" : ",") + std::to_string(f) + "-" + std::to_string(l);
    return "Range: bytes=" + value;
}

// Builds a single-range 206 answer for inclusive first..last, with Content-Length last-first+1 and
// the total size after the slash.
std::string Partial(const std::string& file, std::uint64_t first, std::uint64_t last) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(file.size()) + "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
           file.substr(first, last - first + 1);
}

// The boundary in Content-Type must equal Multipart's default boundary, or the client could not
// split the body.
std::string MultipartAnswer(const std::string& file, const TSpans& spans) {
    const std::string body = Multipart(file, spans);
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=00000000001\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DeltaRunTest : public FormFixture {
protected:
    Release release;
    TempFolder scratch;

    // Built in the constructor, so release.missing is known before any test writes its server
    // script.
    DeltaRunTest() { release.Index(scratch); }

    std::string base(const ScriptedServer& server) const { return server.url("/update/"); }

    // The run of a manifest that lists Big.dat (its URL ending in query) with its digest and, unless
    // indexDigest is "", its index.
    std::unique_ptr<TMainForm> Run(const ScriptedServer& server, const std::string& indexDigest, const std::string& query = "") {
        // Writes the old copy and the manifest, then shows the form. It waits until the app ends
        // or a dialog appears, then until the run ends. The query goes on the file's URL only; the
        // index URL is derived by the client.
        folder.write("Big.dat", release.oldFile);
        std::string ini = "[HTTP]\nBig=" + base(server) + "Big.dat" + query + "\n[SHA256]\nBig=" + Sha256Of(release.newFile) + "\n";
        // With no [Blocks] entry, the client is expected to ask for no index (see the first
        // Trouble case).
        if (!indexDigest.empty()) ini += "[Blocks]\nBig=" + indexDigest + "\n";
        folder.write("Update.ini", ini);
        auto form = MakeForm(base(server));
        form->Show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);
        return form;
    }

    // A finished delta run must leave the new file in place and the old one as Big.BAK, with no
    // part file left. Exactly one dialog must have been shown.
    void ExpectCompleted() {
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
        EXPECT_TRUE(folder.read("Big.dat") == release.newFile);
        EXPECT_TRUE(folder.read("Big.BAK") == release.oldFile);
        EXPECT_FALSE(folder.exists(".Big.dat.zelvor-part"));
    }

    // Each request's first line and its Range header ("" for none).
    static std::vector<std::string> Asked(const ScriptedServer& server) {
        std::vector<std::string> asked;
        for (const std::string& r : server.requests()) {
            // Keeps the request line. The first "Range: " anywhere in the request is appended up
            // to the end of its own line.
            std::string line = r.substr(0, r.find("\r\n"));
            const std::size_t range = r.find("Range: ");
            if (range != std::string::npos) line += " " + r.substr(range, r.find("\r\n", range) - range);
            asked.push_back(line);
        }
        return asked;
    }
    std::string Index() const { return httpResponse(200, "OK", release.index); }
    std::string Whole() const { return httpResponse(200, "OK", release.newFile); }
};

// The index is asked for at the file's URL with ".zelvor-blocks" appended.
const std::string kIndexLine = "GET /update/Big.dat.zelvor-blocks HTTP/1.1";
const std::string kFileLine = "GET /update/Big.dat HTTP/1.1";

TEST_F(DeltaRunTest, OnlyTheChangedBlocksAreFetchedInOneMultipartRequest) {
    // Checks the Release setup itself: the two edits are far enough apart to give two separate
    // spans.
    ASSERT_EQ(release.missing.size(), 2u) << "two changes, two spans";
    ScriptedServer server({Answers({Index(), MultipartAnswer(release.newFile, release.missing)})});
    auto form = Run(server, Sha256Of(release.index));
    ExpectCompleted();
    EXPECT_EQ(Asked(server), (std::vector<std::string>{kIndexLine, kFileLine + " " + RangeHeader(release.missing)}));
    // Range comes after User-Agent and before anything else.
    const std::string request = server.requests()[1];
    // The check looks for the exact two-line sequence, which pins Range directly after User-Agent.
    EXPECT_NE(request.find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\nRange: "), std::string::npos) << request;
    // The progress bar is scaled to the new file's full size, not to the bytes actually fetched,
    // and ends full.
    EXPECT_EQ(form->PB_Whole->MaxValue(), static_cast<std::int64_t>(release.newFile.size()));
    EXPECT_EQ(form->PB_Whole->Progress(), static_cast<std::int64_t>(release.newFile.size()));
    // The bytes received are the index body plus the multipart body, both without HTTP headers,
    // divided by 1024 with the remainder dropped.
    const std::string received = std::to_string((release.index.size() + Multipart(release.newFile, release.missing).size()) / 1024) + " KB";
    EXPECT_EQ(form->FileListView->SubItem(0, 0), received) << "the kilobytes received, not the file's";
}

TEST_F(DeltaRunTest, AFileWhoseUrlHasAQueryHasItsIndexBesideItWithTheSameQuery) {
    ScriptedServer server({Answers({Index(), MultipartAnswer(release.newFile, release.missing)})});
    Run(server, Sha256Of(release.index), "?v=2");
    ExpectCompleted();
    // The index suffix goes before the query, and the same query is kept on both URLs.
    EXPECT_EQ(Asked(server), (std::vector<std::string>{"GET /update/Big.dat.zelvor-blocks?v=2 HTTP/1.1",
                                                       "GET /update/Big.dat?v=2 HTTP/1.1 " + RangeHeader(release.missing)}));
}

TEST_F(DeltaRunTest, AServerThatAnswersOneSpanAtATimeIsAskedForEachOnTheSameConnection) {
    const auto& m = release.missing;
    // Each answer covers only the first span still asked for. After the first reply, the client
    // must ask for the second span alone.
    ScriptedServer server({Answers({Index(), Partial(release.newFile, m[0].first, m[0].second),
                                    Partial(release.newFile, m[1].first, m[1].second)})});
    Run(server, Sha256Of(release.index));
    ExpectCompleted();
    EXPECT_EQ(Asked(server), (std::vector<std::string>{kIndexLine, kFileLine + " " + RangeHeader(m),
                                                       kFileLine + " " + RangeHeader({m[1]})}));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(DeltaRunTest, FilesAskedForAheadStopAtOneThatMayBeAssembled) {
    // One connection, every request answered in turn: had the request for Last.txt gone ahead with
    // First.txt's, it would have taken the answer meant for the index, or been dropped with its
    // connection and its file sent for nothing.
    ScriptedServer server({Answers({httpResponse(200, "OK", "new first"), Index(), MultipartAnswer(release.newFile, release.missing),
                                    httpResponse(200, "OK", "new last")})});
    folder.write("First.txt", "old first");
    folder.write("Big.dat", release.oldFile);
    folder.write("Last.txt", "old last");
    folder.write("Update.ini", "[HTTP]\nFirst=" + base(server) + "First.txt\nBig=" + base(server) + "Big.dat\nLast=" +
                                   base(server) + "Last.txt\n[SHA256]\nBig=" + Sha256Of(release.newFile) +
                                   "\n[Blocks]\nBig=" + Sha256Of(release.index) + "\n");
    auto form = MakeForm(base(server));
    form->Show();
    RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        // Same waiting as Run, written out because this manifest lists three files.
        RunUntilRunEnds(*form);
    ExpectCompleted();
    EXPECT_EQ(folder.read("First.txt"), "new first");
    EXPECT_EQ(folder.read("Last.txt"), "new last");
    EXPECT_EQ(Asked(server), (std::vector<std::string>{"GET /update/First.txt HTTP/1.1", kIndexLine,
                                                       kFileLine + " " + RangeHeader(release.missing),
                                                       "GET /update/Last.txt HTTP/1.1"}));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(DeltaRunTest, ACutSpanIsTriedAgainFromWhereItWasCut) {
    const auto& m = release.missing;
    const std::string answer = MultipartAnswer(release.newFile, m);
    // Finds the second part's header, skips its blank line (+4) and cuts 1000 bytes into its data.
    // Everything up to that point was delivered.
    const std::size_t cut = answer.find("\r\n\r\n", answer.find("Content-Range: bytes " + std::to_string(m[1].first))) + 4 + 1000;
    // The first connection is reset after the cut answer. The second connection answers only the
    // span's remainder, starting 1000 bytes in.
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(Index()), ScriptStep::receive(),
                            ScriptStep::send(answer.substr(0, cut)), ScriptStep::reset()},
                           Answers({Partial(release.newFile, m[1].first + 1000, m[1].second)})});
    Run(server, Sha256Of(release.index));
    ExpectCompleted();
    // The retry asks for the tail of the cut span only, not the spans already complete.
    EXPECT_EQ(Asked(server), (std::vector<std::string>{kIndexLine, kFileLine + " " + RangeHeader(m),
                                                       kFileLine + " " + RangeHeader({{m[1].first + 1000, m[1].second}})}));
}

// A stop while the assembly waits: for the rest of the spans, or before a span is tried again.
struct DeltaStop {
    const char* what;
    bool busy;  // the span request is answered 503, and tried again after a long wait
};

// Lets gtest print each parameter by its description instead of its raw bytes.
void PrintTo(const DeltaStop& c, std::ostream* os) { *os << c.what; }

class DeltaStopTest : public DeltaRunTest, public ::testing::WithParamInterface<DeltaStop> {};

TEST_P(DeltaStopTest, KeepsThePresentCopyAndLeavesNothingBehind) {
    const bool busy = GetParam().busy;
    const std::string answer = MultipartAnswer(release.newFile, release.missing);
    // Both variants share the index exchange and the receipt of the span request. They differ only
    // in what follows.
    ConnectionScript script{ScriptStep::receive(), ScriptStep::send(Index()), ScriptStep::receive()};
    if (busy) {
        // A 503 leads the client to wait and try again. The 20-second retry unit keeps that wait
        // open long enough for the stop to land inside it.
        script.push_back(ScriptStep::send(httpResponse(503, "Service Unavailable", "")));
    } else {
        // Half the multipart answer, then a stall, leaves the assembly waiting for more span data
        // when the form is closed.
        script.push_back(ScriptStep::send(answer.substr(0, answer.size() / 2)));
        script.push_back(ScriptStep::stall());
    }
    ScriptedServer server({script});
    folder.write("Big.dat", release.oldFile);
    folder.write("Update.ini", "[HTTP]\nBig=" + base(server) + "Big.dat\n[SHA256]\nBig=" + Sha256Of(release.newFile) +
                                   "\n[Blocks]\nBig=" + Sha256Of(release.index) + "\n");
    auto form = MakeForm(base(server));
    if (busy) form->SetRetryUnitForTesting(std::chrono::seconds(20));
    QTimer watch;
    // Polls every 2 ms and closes the form only once both requests have arrived and no dialog is
    // up. In the busy case it also waits until the list shows the retry text, so the stop falls
    // inside the wait.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!dialogs.shown.empty() || server.requests().size() != 2) return;
        if (!busy || form->FileListView->SubItem(0, 0) == "Retrying\xE2\x80\xA6") form->Close();
    });
    watch.start(2);
    form->Show();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 1u) << "the question only";
    EXPECT_TRUE(folder.read("Big.dat") == release.oldFile);
    EXPECT_FALSE(folder.exists("Big.BAK"));
    EXPECT_FALSE(folder.exists(".Big.dat.zelvor-part"));
    // Two requests means neither a retry of the span nor a whole fetch was started after the stop.
    EXPECT_EQ(server.requests().size(), 2u) << "no whole fetch after a stop";
}

INSTANTIATE_TEST_SUITE_P(Cases, DeltaStopTest,
                         ::testing::Values(DeltaStop{"while the spans arrive", false},
                                           DeltaStop{"while waiting before a span is tried again", true}));

// Every kind of trouble ends in the whole fetch, without a word.
struct Trouble {
    const char* what;
    std::function<std::vector<ConnectionScript>(const Release&)> scripts;
    std::function<std::string(const Release&)> indexDigest;
    // The two placeholders are resolved against release by the test, since the spans are only
    // known at run time.
    std::vector<std::string> asked;  // "RANGE": the file with the Range of the missing spans, "FIRST": of the first
};

void PrintTo(const Trouble& t, std::ostream* os) { *os << t.what; }

class DeltaTroubleTest : public DeltaRunTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(DeltaTroubleTest, EndsInTheWholeFetch) {
    const Trouble& t = GetParam();
    ScriptedServer server(t.scripts(release));
    Run(server, t.indexDigest(release));
    ExpectCompleted();
    std::vector<std::string> expected;
    // Entries other than the two placeholders are request lines taken as they stand.
    for (const std::string& a : t.asked)
        expected.push_back(a == "RANGE"   ? kFileLine + " " + RangeHeader(release.missing)
                           : a == "FIRST" ? kFileLine + " " + RangeHeader({release.missing[0]})
                                          : a);
    EXPECT_EQ(Asked(server), expected) << t.what;
}

// Overwrites bytes.size() bytes at offset at, so the index keeps its length. The cases hash this
// altered index for the manifest, so the index passes its digest check and the trouble lies in its
// content.
std::string Hostile(const std::string& index, std::size_t at, const std::string& bytes) {
    std::string s = index;
    return s.replace(at, bytes.size(), bytes);
}

const auto kDigestOfIndex = [](const Release& r) { return Sha256Of(r.index); };

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaTroubleTest,
    ::testing::Values(
        Trouble{"no [Blocks] entry: no index asked for", [](const Release& r) {
                    // An empty index digest leaves [Blocks] out of the manifest, so the only
                    // request is the whole file.
                    return std::vector<ConnectionScript>{Answers({httpResponse(200, "OK", r.newFile)})};
                },
                [](const Release&) { return std::string(); }, {kFileLine}},
        Trouble{"the index is missing", [](const Release& r) {
                    return std::vector<ConnectionScript>{Answers({httpResponse(404, "Not Found", "nothing"),
                                                                  httpResponse(200, "OK", r.newFile)})};
                },
                kDigestOfIndex, {kIndexLine, kFileLine}},
        Trouble{"the index is not the one the manifest names", [](const Release& r) {
                    // The manifest names the digest of a different byte string, so the index
                    // received cannot match it.
                    return std::vector<ConnectionScript>{Answers({httpResponse(200, "OK", r.index), httpResponse(200, "OK", r.newFile)})};
                },
                [](const Release& r) { return Sha256Of(r.index + "x"); }, {kIndexLine, kFileLine}},
        Trouble{"an index with a huge count", [](const Release& r) {
                    // After the altered index the connection is closed. The whole fetch is then
                    // served by the second script.
                    return std::vector<ConnectionScript>{
                        {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", Hostile(r.index, 24, "\x7F\xFF\xFF\xFF"))),
                         ScriptStep::close()},
                        Answers({httpResponse(200, "OK", r.newFile)})};
                },
                [](const Release& r) { return Sha256Of(Hostile(r.index, 24, "\x7F\xFF\xFF\xFF")); }, {kIndexLine, kFileLine}},
        Trouble{"an index of a wrong length", [](const Release& r) {
                    // Seven bytes are dropped from the end of the index, and the manifest names
                    // the digest of the shortened index.
                    return std::vector<ConnectionScript>{
                        {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", r.index.substr(0, r.index.size() - 7))),
                         ScriptStep::close()},
                        Answers({httpResponse(200, "OK", r.newFile)})};
                },
                [](const Release& r) { return Sha256Of(r.index.substr(0, r.index.size() - 7)); }, {kIndexLine, kFileLine}},
        // Several spans answered whole may be a server that takes one span only (nginx's
        // max_ranges 1): one span is tried before the whole fetch.
        Trouble{"the server ignores Range", [](const Release& r) {
                    // The multi-span request gets the whole file as a 200. The single-span retry,
                    // on a new connection, gets the same. Only then, on a third connection, does
                    // the whole fetch happen.
                    return std::vector<ConnectionScript>{
                        {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", r.index)), ScriptStep::receive(),
                         ScriptStep::send(httpResponse(200, "OK", r.newFile)), ScriptStep::close()},
                        {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", r.newFile)), ScriptStep::close()},
                        Answers({httpResponse(200, "OK", r.newFile)})};
                },
                kDigestOfIndex, {kIndexLine, "RANGE", "FIRST", kFileLine}},
        Trouble{"a part that was not asked for", [](const Release& r) {
                    // Span {0, 99} was not in the request, so this answer is rejected even though
                    // its second part is correct.
                    return std::vector<ConnectionScript>{
                        {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", r.index)), ScriptStep::receive(),
                         ScriptStep::send(MultipartAnswer(r.newFile, {{0, 99}, r.missing[1]})), ScriptStep::close()},
                        Answers({httpResponse(200, "OK", r.newFile)})};
                },
                kDigestOfIndex, {kIndexLine, "RANGE", kFileLine}},
        Trouble{"the assembled copy does not match the digest", [](const Release& r) {
                    // Flipping one bit three bytes into the first missing span makes the assembled
                    // copy fail the [SHA256] check. The whole fetch then follows on the same
                    // connection.
                    std::string wrong = r.newFile;
                    wrong[r.missing[0].first + 3] ^= 1;
                    return std::vector<ConnectionScript>{
                        Answers({httpResponse(200, "OK", r.index), MultipartAnswer(wrong, r.missing),
                                 httpResponse(200, "OK", r.newFile)})};
                },
                kDigestOfIndex, {kIndexLine, "RANGE", kFileLine}},
        Trouble{"the ranges cannot be satisfied", [](const Release& r) {
                    // A 416 answer to the span request is followed directly by the whole fetch.
                    return std::vector<ConnectionScript>{
                        Answers({httpResponse(200, "OK", r.index), httpResponse(416, "Range Not Satisfiable", ""),
                                 httpResponse(200, "OK", r.newFile)})};
                },
                kDigestOfIndex, {kIndexLine, "RANGE", kFileLine}}));

}  // namespace
