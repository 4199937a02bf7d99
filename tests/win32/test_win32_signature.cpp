// Ed25519 on Windows (Monocypher) against what the Linux build's zelvor-sign (OpenSSL) writes: its
// signed manifest passes the program's check and a tampered one does not, its private key signs here
// to the same bytes, and a key pair made here signs what verifies; a signature has one form only.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/SysUtils.h"
#include "core/IniFile.h"
#include "core/Manifest.h"
#include "platform/File.h"
#include "platform/Signature.h"
#include "platform/win32/WinText.h"

#include "SignatureForms.h"

namespace {

// The fixtures of tests/win32/signed/ (made by its make-fixtures.sh), copied beside this program.
std::string Fixture(const std::string& name) {
    wchar_t path[32768];
    const std::string own = WinText::Utf8(std::wstring_view(path, ::GetModuleFileNameW(nullptr, path, 32768)));
    return own.substr(0, own.find_last_of('\\') + 1) + "signed\\" + name;
}

std::string ReadFixture(const std::string& name) {
    TReadFile file;
    std::string reason;
    EXPECT_TRUE(file.Open(Fixture(name), {}, &reason)) << name << ": " << reason;
    std::string bytes;
    char buffer[4096];
    while (file.IsOpen())
        if (const std::size_t n = file.Read(buffer, sizeof buffer)) bytes.append(buffer, n);
        else break;
    return bytes;
}

std::string PublicKeyText() { return TrimBlanks(StringReplaceAll(ReadFixture("public-key.txt"), "\n", "")); }

// The check the updater makes of a manifest, as the window's run reads it.
void CheckManifest(const std::string& name) {
    const TIniFile ini(Fixture(name));
    std::vector<std::string> files, digests, signatures, executables;
    ini.ReadSectionValues("HTTP", files);
    ini.ReadSectionValues("SHA256", digests);
    ini.ReadSectionValues("Signature", signatures);
    ini.ReadSectionValues("Executable", executables);
    ASSERT_EQ(files.size(), 2u);
    CheckManifestSignature(PublicKeyText(), files, MatchDigests(files, digests), signatures,
                           MatchExecutables(files, executables));
}

TEST(Win32SignatureTest, AManifestSignedOnLinuxPassesAndATamperedOneDoesNot) {
    EXPECT_NO_THROW(CheckManifest("Update.ini"));
    try {
        CheckManifest("Update-tampered.ini");
        ADD_FAILURE() << "the tampered manifest passed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Update.ini is not signed correctly: the signature does not match this program's key");
    }
}

TEST(Win32SignatureTest, AKeyMadeOnLinuxSignsHereToTheSameBytes) {
    const std::string pem = ReadFixture("key.pem");
    EXPECT_EQ(Base64Encode(Ed25519::PublicKeyOf(pem)), PublicKeyText());
    // Ed25519 signatures are deterministic: the manifest's own signature comes out again.
    const TIniFile ini(Fixture("Update.ini"));
    std::vector<std::string> files, digests, signatures;
    ini.ReadSectionValues("HTTP", files);
    ini.ReadSectionValues("SHA256", digests);
    ini.ReadSectionValues("Signature", signatures);
    ASSERT_EQ(signatures.size(), 1u);
    const std::string message = CanonicalManifest(files, MatchDigests(files, digests));
    EXPECT_EQ("Ed25519=" + Base64Encode(Ed25519::Sign(pem, message)), signatures[0]);
    EXPECT_THROW(Ed25519::Sign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", message), Exception);
    EXPECT_THROW(Ed25519::PublicKeyOf("no key"), Exception);
}

TEST(Win32SignatureTest, AKeyPairMadeHereSignsWhatVerifiesAndNothingElse) {
    const Ed25519::TKeyPair pair = Ed25519::Generate();
    ASSERT_EQ(pair.publicKey.size(), Ed25519::PublicKeySize);
    EXPECT_EQ(Ed25519::PublicKeyOf(pair.privateKeyPem), pair.publicKey);
    EXPECT_NE(Ed25519::Generate().publicKey, pair.publicKey);
    const std::string signature = Ed25519::Sign(pair.privateKeyPem, "message");
    EXPECT_TRUE(Ed25519::Verify(pair.publicKey, "message", signature));
    EXPECT_FALSE(Ed25519::Verify(pair.publicKey, "messagE", signature));
    EXPECT_FALSE(Ed25519::Verify(pair.publicKey, "message", signature.substr(0, 63)));
    EXPECT_FALSE(Ed25519::Verify(pair.publicKey.substr(0, 31), "message", signature));
    // S + L (the group's order) is the same point arithmetic but not the signature's one form.
    const std::string malleable = WithOrderAddedToS(signature);
    EXPECT_NE(malleable, signature);
    EXPECT_FALSE(Ed25519::Verify(pair.publicKey, "message", malleable));
}

}  // namespace
