// The connection on its own, against the loopback servers of tests/net_test_server.py (plain TCP and
// TLS with the certificates of a test CA): bytes both ways, each way a stream can end told apart, the
// certificate checks with their reasons, and every wait ended by a stop, an interrupt or a deadline.
#include "platform/Connection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "SocketPair.h"

namespace {

using namespace std::chrono_literals;
using EEnd = TConnection::EEnd;
using EWait = TConnection::EWait;

enum EPort { Plain, Good, WrongName, Expired, SelfSigned };

// The servers' ports and test CA, from the script that runs this program.
struct TServers {
    std::vector<std::uint16_t> ports;
    std::string ca;
};

const TServers& Servers() {
    static const TServers servers = [] {
        TServers s;
        const char* ports = std::getenv("ZELVOR_NET_PORTS");
        const char* ca = std::getenv("ZELVOR_NET_CA");
        if (!ports || !ca) return s;
        std::stringstream list(ports);
        for (std::string port; std::getline(list, port, ',');) s.ports.push_back(static_cast<std::uint16_t>(std::stoi(port)));
        s.ca = ca;
#ifdef _WIN32
        if (s.ca.rfind("/", 0) == 0) s.ca = "Z:" + s.ca;  // the Linux side's file, through Wine's drive for /
#endif
        return s;
    }();
    return servers;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Servers().ports.size() != 5) GTEST_SKIP() << "run through tests/net_test_server.py";
    }
    static std::uint16_t Port(EPort p) { return Servers().ports[p]; }
    static TWaiter::TDeadline Soon() { return TWaiter::TClock::now() + 20s; }

    // Connects to the server of port p, over TLS for host unless it is the plain one.
    void Connect(TConnection& c, EPort p, const std::string& host = "localhost", bool trustCa = true) {
        if (trustCa) c.TrustCertificatesForTesting(Servers().ca);
        ASSERT_EQ(c.Open(host, Port(p), Soon()), EWait::Ready);
        if (p != Plain) {
            ASSERT_EQ(c.StartTls(host, Soon()), EWait::Ready);
        }
    }

    static void Send(TConnection& c, const std::string& path, const std::string& extra = "") {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
        ASSERT_EQ(c.Write(request.data(), request.size(), Soon()), EWait::Ready);
    }

    // Everything the stream brings until it ends or the answer of Content-Length is whole.
    static std::string ReadAnswer(TConnection& c) {
        std::string got;
        char buffer[4096];
        for (;;) {
            const std::size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const std::size_t at = got.find("Content-Length: ");
                if (at != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(at + 16))) return got.substr(head + 4);
            }
            if (c.WaitReadable(Soon()) != EWait::Ready) return got + "<no answer>";
            const std::size_t n = c.Read(buffer, sizeof buffer);
            if (n == 0 && c.Ended() != EEnd::Open) return got + "<ended>";
            got.append(buffer, n);
        }
    }

    // After the whole answer: how the stream ends, once nothing more comes.
    static EEnd End(TConnection& c) {
        char buffer[256];
        while (c.Ended() == EEnd::Open) {
            if (c.WaitReadable(Soon()) != EWait::Ready) return EEnd::Open;
            if (c.Read(buffer, sizeof buffer) > 0) return EEnd::Open;  // bytes beyond the answer: not an end
        }
        return c.Ended();
    }

    static int CloseNotifiesReceived() {
        TWaiter waiter;
        TConnection c(waiter);
        if (c.Open("127.0.0.1", Port(Plain), Soon()) != EWait::Ready) return -1;
        Send(c, "/close-notifies");
        return std::stoi(ReadAnswer(c));
    }
};

TEST_F(ConnectionTest, AnswersArriveOnAKeptConnectionAndEachWayOfEndingIsToldApart) {
    struct {
        EPort port;
        const char* path;
        const char* body;
        EEnd end;
    } const cases[] = {
        {Plain, "/close", "closing", EEnd::Orderly},   // FIN
        {Plain, "/tcp-close", "cut", EEnd::Orderly},   // FIN too: plain TCP has no other word for the end
        {Plain, "/reset", "reset", EEnd::Cut},
        {Good, "/close", "closing", EEnd::Orderly},    // close_notify
        {Good, "/tcp-close", "cut", EEnd::Cut},        // FIN without close_notify
        {Good, "/reset", "reset", EEnd::Cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.port == Plain ? "plain " : "TLS ") + c.path);
        if (c.port == Plain && c.end == EEnd::Cut && UnderWine()) {
            // Wine's server polls the socket on its own and takes a reset's error from it before
            // the program reads: the reset then reads as a FIN. Windows itself tells it apart.
            std::printf("not under Wine: plain %s\n", c.path);
            continue;
        }
        TWaiter waiter;
        TConnection connection(waiter);
        Connect(connection, c.port);
        EXPECT_EQ(connection.Secure(), c.port != Plain);
        Send(connection, "/hello");
        EXPECT_EQ(ReadAnswer(connection), "hello");
        EXPECT_EQ(connection.Ended(), EEnd::Open);
        Send(connection, c.path);
        EXPECT_EQ(ReadAnswer(connection), c.body);
        EXPECT_EQ(End(connection), c.end);
        EXPECT_EQ(connection.Read(nullptr, 0), 0u);
        EXPECT_TRUE(connection.HasInput());  // the end is there to find
    }
}

TEST_F(ConnectionTest, ACloseNotifyReceivedIsAnswered) {
    const int before = CloseNotifiesReceived();
    TWaiter waiter;
    TConnection connection(waiter);
    Connect(connection, Good);
    Send(connection, "/close");
    EXPECT_EQ(ReadAnswer(connection), "closing");
    ASSERT_EQ(End(connection), EEnd::Orderly);
    // The server counts our answer some moment after it has gone: asked until it has, boundedly.
    int after = before;
    for (int i = 0; i < 200 && after == before; ++i) {
        after = CloseNotifiesReceived();
        if (after == before) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(after, before + 1);
}

TEST_F(ConnectionTest, ALargeWriteArrivesWholeOverTlsAndPlain) {
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    for (const EPort port : {Plain, Good}) {
        TWaiter waiter;
        TConnection connection(waiter);
        Connect(connection, port);
        Send(connection, "/sink", "Content-Length: " + std::to_string(body.size()) + "\r\n");
        ASSERT_EQ(connection.Write(body.data(), body.size(), Soon()), EWait::Ready);
        EXPECT_EQ(ReadAnswer(connection), "ok " + std::to_string(body.size()));
    }
}

// A proxy's tunnel: plain bytes first on the connection, then TLS to the server behind it, whose
// certificate and name are checked as on a direct connection.
TEST_F(ConnectionTest, TlsStartsOnAConnectionThatHasCarriedPlainBytes) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        TWaiter waiter;
        TConnection connection(waiter);
        Connect(connection, Plain, host);
        Send(connection, "/tunnel");
        std::string answer;
        char byte;
        while (answer.find("\r\n\r\n") == std::string::npos) {  // byte by byte: nothing of TLS read with it
            ASSERT_EQ(connection.WaitReadable(Soon()), EWait::Ready);
            ASSERT_EQ(connection.Read(&byte, 1), 1u) << answer;
            answer += byte;
        }
        EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
        EXPECT_FALSE(connection.Secure());
        ASSERT_EQ(connection.StartTls(host, Soon()), EWait::Ready);
        EXPECT_TRUE(connection.Secure());
        Send(connection, "/hello");
        EXPECT_EQ(ReadAnswer(connection), "hello");
        Send(connection, "/close");
        EXPECT_EQ(ReadAnswer(connection), "closing");
        EXPECT_EQ(End(connection), EEnd::Orderly);  // the close_notify inside the tunnel
    }
}

TEST_F(ConnectionTest, ACertificateIsRefusedWithItsReasonAndTheConnectionClosed) {
    struct {
        EPort port;
        const char* host;
        bool trustCa;
        const char* reason;  // empty: accepted
    } const cases[] = {
        {Good, "localhost", true, ""},
        {Good, "127.0.0.1", true, ""},  // by the certificate's IP address
        {Good, "localhost", false, "The issuer certificate of a locally looked up certificate could not be found"},
        {SelfSigned, "localhost", true, "The certificate is self-signed, and untrusted"},
        {Expired, "localhost", true, "The certificate has expired"},
        {WrongName, "localhost", true, "The host name did not match any of the valid hosts for this certificate"},
        // A certificate with names but no IP address is not for an IP address.
        {WrongName, "127.0.0.1", true, "The host name did not match any of the valid hosts for this certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + c.host + (c.trustCa ? " trusted" : " untrusted"));
        TWaiter waiter;
        TConnection connection(waiter);
        if (c.trustCa) connection.TrustCertificatesForTesting(Servers().ca);
        ASSERT_EQ(connection.Open(c.host, Port(c.port), Soon()), EWait::Ready);
        if (*c.reason == '\0') {
            EXPECT_EQ(connection.StartTls(c.host, Soon()), EWait::Ready);
            Send(connection, "/hello");
            EXPECT_EQ(ReadAnswer(connection), "hello");
            continue;
        }
        try {
            connection.StartTls(c.host, Soon());
            ADD_FAILURE() << "accepted";
        } catch (const EConnectionError& e) {
            EXPECT_EQ(e.Message(), c.reason);
            EXPECT_EQ(e.Kind(), EConnectionError::ckFinal);
        }
        EXPECT_FALSE(connection.IsOpen());
    }
}

TEST_F(ConnectionTest, ARefusedPortAndAnUnknownHostAreTheirOwnErrors) {
    const std::uint16_t closed = UnusedLoopbackPort();
    struct {
        const char* host;
        std::uint16_t port;
        const char* message;
        EConnectionError::TKind kind;
    } const cases[] = {
        {"127.0.0.1", closed, "Connection refused", EConnectionError::ckNetwork},
        {"no-such-host.invalid", 80, "Host not found", EConnectionError::ckFinal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        TWaiter waiter;
        TConnection connection(waiter);
        try {
            const EWait wait = connection.Open(c.host, c.port, Soon());
            ADD_FAILURE() << "opened, or ended as " << static_cast<int>(wait);
        } catch (const EConnectionError& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.Kind(), c.kind);
        }
        EXPECT_FALSE(connection.IsOpen());
    }
}

TEST_F(ConnectionTest, AWaitForASilentServerEndsByStopInterruptOrDeadline) {
    for (const EPort port : {Plain, Good}) {
        SCOPED_TRACE(port == Plain ? "plain" : "TLS");
        {
            TWaiter waiter;
            TConnection connection(waiter);
            Connect(connection, port);
            Send(connection, "/stall");
            const auto start = TWaiter::TClock::now();
            EXPECT_EQ(connection.WaitReadable(start + 50ms), EWait::TimedOut);
            EXPECT_GE(TWaiter::TClock::now() - start, 50ms);
            connection.Interrupt();
            EXPECT_EQ(connection.WaitReadable(std::nullopt), EWait::Interrupted);
            EXPECT_EQ(connection.WaitReadable(std::nullopt), EWait::Interrupted);  // until closed or opened again
            Connect(connection, port);  // opened again: the interrupt is gone
            Send(connection, "/stall");
            std::thread stopper([&] {
                std::this_thread::sleep_for(50ms);
                waiter.Stop();
            });
            EXPECT_EQ(connection.WaitReadable(std::nullopt), EWait::Stopped);
            stopper.join();
            EXPECT_FALSE(connection.HasInput());
        }
    }
}

}  // namespace
