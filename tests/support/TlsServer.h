#pragma once
// nginx on loopback ports of its own, serving a folder over https with certificates from a test CA
// made for this process (tests/tls/make-test-certs.sh), and over plain http. One per test program:
// certificates and server are made once, on first use.
#include <string>
#include <vector>

#include "TempFolder.h"

class TlsServer {
public:
    // The certificate a port shows: from the test CA for 127.0.0.1, from it for another name only,
    // from it but expired, self-signed for 127.0.0.1.
    enum Certificate { Good, WrongName, Expired, SelfSigned, Plain };

    // Raises std::runtime_error when the certificates or the server cannot be made.
    static TlsServer& Shared();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // "https://127.0.0.1:PORT" + path for a certificate's port; "http://..." for Plain.
    std::string url(Certificate certificate, const std::string& path) const;
    std::string port(Certificate certificate) const { return std::to_string(FPorts[certificate]); }
    // The served folder: a file at name is at url(..., "/" + name). /cookies sets cookies s (Secure)
    // and p, both with Path=/.
    const TempFolder& root() const { return FRoot; }
    // The test CA's certificate, a PEM file, for THttpClient::AddTrustedCertificatesForTesting.
    std::string testCa() const { return FFiles / "certs/ca.pem"; }
    // The PEM files behind the servers: a certificate's, and the key of them all.
    std::string certificateFile(Certificate certificate) const;
    std::string keyFile() const { return FFiles / "certs/server.key"; }

    struct Request {
        std::string port;        // the server port it came to
        std::string connection;  // nginx's serial number of the connection
        std::string line;        // "GET /x HTTP/1.1"
        std::string host;        // the Host header
        std::string cookie;      // the Cookie header, "-" when none was sent
    };
    // Every request so far, in order. nginx logs a request once it has answered it, so this waits a
    // moment for count entries (bounded) before it returns.
    std::vector<Request> requests(std::size_t count = 0) const;

private:
    TlsServer();
    TempFolder FFiles;  // certificates, configuration, logs
    TempFolder FRoot;
    int FPorts[5] = {};
    int FPid = -1;
};
