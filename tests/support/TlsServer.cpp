/*
 * Runs one nginx child process for the test program and reads back what it served. The constructor
 * makes certificates with a script, writes an nginx.conf that has five servers on system-picked
 * loopback ports (four over TLS, each showing its own certificate, and one plain), forks and execs
 * nginx, then waits until every port accepts a connection. requests parses the access log, whose
 * custom format is written in this same configuration. The destructor stops the child with SIGTERM
 * and reaps it.
 */
#include "TlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Binds port 0 and returns the number the system chose; the socket is closed, so nginx can bind
// that port afterwards.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when a TCP connect to the port succeeds, which is how the constructor sees nginx listening.
bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return open;
}

// Indexed by Certificate: Good, WrongName, Expired and SelfSigned in that order; Plain has no
// entry.
const char* const kCertificateFiles[] = {"good.pem", "wrong-name.pem", "expired.pem", "untrusted.pem"};

}  // namespace

// A function-local static: built on the first call and destroyed at exit; if its constructor
// throws, the next call tries again.
TlsServer& TlsServer::Shared() {
    static TlsServer server;
    return server;
}

TlsServer::TlsServer() {
    const std::string certs = FFiles / "certs";
    // The script path and the target folder are wrapped in single quotes for the shell.
    std::string make = "bash '" ZELVOR_TEST_TLS_DIR "/make-test-certs.sh' '";
    make.append(certs).append("'");
    if (std::system(make.c_str()) != 0) throw std::runtime_error("the test certificates could not be made: " + make);

    std::ostringstream conf;
    if (::geteuid() == 0) conf << "user root;\n";
    // With daemon off, nginx stays in the foreground, so FPid is the process that kill and waitpid
    // reach.
    conf << "worker_processes 1;\ndaemon off;\npid " << (FFiles / "nginx.pid") << ";\nerror_log " << (FFiles / "error.log")
         << " warn;\nevents { worker_connections 64; }\nhttp {\n"
         << "  log_format zelvor '$server_port $connection \"$request\" \"$http_host\" \"$http_cookie\"';\n"
         << "  access_log " << (FFiles / "access.log") << " zelvor;\n"
         << "  client_body_temp_path " << (FFiles / "body") << ";\n  default_type application/octet-stream;\n";
    // Indices 0 to 3 get ssl and their certificate file; index 4 serves plain http. Every server
    // has the same root and the /cookies location.
    for (int i = 0; i < 5; ++i) {
        FPorts[i] = FreePort();
        conf << "  server {\n    listen 127.0.0.1:" << FPorts[i] << (i < 4 ? " ssl" : "") << ";\n";
        if (i < 4)
            conf << "    ssl_certificate " << certs << "/" << kCertificateFiles[i] << ";\n    ssl_certificate_key "
                 << certs << "/server.key;\n";
        conf << "    root " << FRoot.path() << ";\n"
             << "    location = /cookies { add_header Set-Cookie \"s=1; Path=/; Secure\"; "
                "add_header Set-Cookie \"p=2; Path=/\"; return 200 \"x\"; }\n  }\n";
    }
    conf << "}\n";
    FFiles.write("nginx.conf", conf.str());

    const std::string prefix = FFiles.path(), confFile = FFiles / "nginx.conf", errors = FFiles / "error.log";
    FPid = ::fork();
    if (FPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test program that dies takes its server along
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", confFile.c_str(), "-e", errors.c_str(), nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int port : FPorts)
        while (!Listening(port)) {
            int status = 0;
            // Gives up when fork failed, when waitpid reports the child has already exited, or
            // when 10 s have passed; otherwise it polls each port every 20 ms.
            if (FPid < 0 || ::waitpid(FPid, &status, WNOHANG) == FPid || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("nginx did not start; see " + errors);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
}

TlsServer::~TlsServer() {
    // Only a child that was actually started is signalled and waited for.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
}

std::string TlsServer::url(Certificate certificate, const std::string& path) const {
    return std::string(certificate == Plain ? "http" : "https") + "://127.0.0.1:" + port(certificate) + path;
}

std::string TlsServer::certificateFile(Certificate certificate) const {
    // Plain has no certificate of its own, so it maps to Good's file.
    return FFiles / ("certs/" + std::string(kCertificateFiles[certificate == Plain ? Good : certificate]));
}

std::vector<TlsServer::Request> TlsServer::requests(std::size_t count) const {
    std::vector<Request> result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Rereads the whole log on each pass until it holds count lines or 5 s have passed; count 0
    // returns after the first read.
    do {
        result.clear();
        std::ifstream log(FFiles / "access.log");
        for (std::string line; std::getline(log, line);) {
            Request r;
            std::istringstream in(line);
            in >> r.port >> r.connection;
            auto quoted = [&in] {
                std::string s;
                std::getline(in >> std::ws, s, '"');
                std::getline(in, s, '"');
                return s;
            };
            r.line = quoted();
            r.host = quoted();
            r.cookie = quoted();
            result.push_back(r);
        }
        if (result.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return result;
}
