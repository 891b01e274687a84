/*
 * Issues one client certificate from a throwaway authority and compares its fingerprint with the
 * digest the command-line tools compute from the same certificate, saved as PEM in a temporary
 * directory.
 */
#include "testing/pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.hpp"

namespace vorrel::testing {
namespace {

// The fingerprint agrees with what the openssl and sha256sum programs compute.
TEST(TestPki, FingerprintMatchesTheCommandLineTools) {
    TestAuthority authority("Vorrel Test CA");
    TestIdentity identity = authority.issueClient("Ana Pérez");
    TempDir dir;
    writeFile(dir.path() / "c.pem", identity.certificatePem);
    const std::string command = "openssl x509 -in '" + (dir.path() / "c.pem").string() +
                                "' -outform DER | sha256sum | cut -c1-64 > '" + (dir.path() / "sum").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // cut passes on the 64 hex digits and ends the line, hence the newline added here.
    EXPECT_EQ(readFile(dir.path() / "sum"), identity.fingerprint + "\n");
    EXPECT_EQ(identity.issuerCN, "Vorrel Test CA");
    EXPECT_FALSE(pkcs12(identity, "secret").empty());
}

}  // namespace
}  // namespace vorrel::testing
