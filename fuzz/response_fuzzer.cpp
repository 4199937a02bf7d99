// Fuzzes the HTTP client's reading of an answer: the bytes of a hostile peer go through the parser
// layer that Get uses (THttpClient::ReadAnswer), once in one piece and once in pieces of a size the
// input's first byte chooses, as a slow or fragmenting network would deliver them.
// Fails on a crash or a sanitizer report, and when
// - the two readings disagree on success, or on the body of a success,
// - a success writes more body than the peer sent,
// - the work events break their order: begin, counts that rise and match what was written, end.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "core/http/HttpClient.h"

namespace {

struct Reading {
    bool ok = false;
    std::string body;
};

struct Sink : TStream {
    std::string data;
    void Write(const char* bytes, std::size_t size) override { data.append(bytes, size); }
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "response fuzzer: %s\n", what);
    std::abort();
}

Reading Read(const std::string& bytes, std::size_t piece) {
    // One client for every input: ReadAnswer starts each reading afresh, and what it keeps (cookies)
    // plays no part in reading an answer. A new client each time would cost more than the reading.
    static THttpClient client;
    Sink sink;
    int phase = 0;  // 0 before begin, 1 inside, 2 after end
    std::int64_t lastCount = 0;
    client.OnWorkBegin = [&](THttpClient*, TWorkMode, std::int64_t max) {
        if (phase == 1 || max < 0) Fail("OnWorkBegin out of order or negative");
        phase = 1;
        lastCount = 0;
    };
    client.OnWork = [&](THttpClient*, TWorkMode, std::int64_t count) {
        if (phase != 1 || count <= lastCount) Fail("OnWork outside a transfer or not rising");
        lastCount = count;
    };
    client.OnWorkEnd = [&](THttpClient*, TWorkMode) {
        if (phase != 1) Fail("OnWorkEnd without OnWorkBegin");
        phase = 2;
    };
    Reading reading;
    try {
        client.ReadAnswer(bytes, piece, sink);
        reading.ok = true;
    } catch (const EHttpError&) {
    }
    if (phase == 1) Fail("a transfer began and never ended");
    if (reading.ok && static_cast<std::int64_t>(sink.data.size()) != lastCount)
        Fail("the counts reported differ from the body written");
    reading.body = std::move(sink.data);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Reading whole = Read(bytes, bytes.size() + 1);
    const Reading pieces = Read(bytes, piece);
    if (whole.ok != pieces.ok) Fail("one piece and many pieces disagree on success");
    if (whole.ok && whole.body != pieces.body) Fail("one piece and many pieces disagree on the body");
    if (whole.ok && whole.body.size() > bytes.size()) Fail("more body than bytes");
    return 0;
}
