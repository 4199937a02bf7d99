#pragma once
// The judgement of a TLS server's certificate on Windows, made by the program itself rather than left
// to Schannel: a chain to a root the system trusts (or one trusted for testing), the chain's own error
// status looked at (a chain that ends at no root is refused even where the system's policy passes
// it), every certificate valid now, and the certificate for the host: its name through the SSL chain
// policy, an IP address against the certificate's IP addresses (which not every policy looks at).
// Reasons are the program's own words, the same as on its other systems.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

// Certificates in DER, each.
using TDerCertificates = std::vector<std::vector<unsigned char>>;

// Why certificate is refused for host, or "" when it is taken. trusted: roots trusted besides the
// system's, for testing.
std::string ServerCertificateRefusal(const CERT_CONTEXT* certificate, const std::string& host, const TDerCertificates& trusted);

// The certificates of a PEM file (none where it cannot be read).
TDerCertificates PemCertificates(const std::string& pemFile);

// The address bytes of an IP literal (4 or 16 of them), or none for a name.
std::vector<unsigned char> IpBytes(const std::string& host);
