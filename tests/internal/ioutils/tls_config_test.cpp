/*
 * Checks NewTLSConfig, which turns a CA file path and an insecure flag into a TLS configuration or
 * an error. A blank or whitespace-only path keeps only the system roots, a missing file fails with
 * a read error that still carries ENOENT, files without a parsable certificate fail with a parse
 * error, and a bundle counts only its certificate blocks. Certificates and keys come from TestPki,
 * generated once per process, and scratch files live in a TempDir.
 */
#include "internal/ioutils/tls_config.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tls_test_server.h"

namespace wexlam::ioutils {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(NewTLSConfigTest, EmptyPathKeepsSystemRoots) {
  // A whitespace-only path counts as empty, so both give no extra roots.
  for (std::string path : {"", "   "}) {
    auto cfg = NewTLSConfig(path, false);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->HasExtraRoots());
    EXPECT_FALSE(cfg->InsecureSkipVerify());
  }
  // The insecure flag is kept whatever the path.
  auto insecure = NewTLSConfig("", true);
  ASSERT_TRUE(insecure.has_value());
  EXPECT_TRUE(insecure->InsecureSkipVerify());
}

TEST(NewTLSConfigTest, UnreadableFile) {
  TempDir dir;
  const std::string path = dir.Join("missing.pem");
  auto cfg = NewTLSConfig(path, false);
  ASSERT_FALSE(cfg.has_value());
  // The message nests the OS open error inside the read error text, and the next check shows the
  // wrapping keeps the errno reachable.
  EXPECT_EQ(cfg.error().Message(), "failed to read CA cert from \"" + path + "\": open " + path +
                                       ": no such file or directory");
  EXPECT_TRUE(runtime::IsErrno(cfg.error(), ENOENT));
}

TEST(NewTLSConfigTest, FilesWithoutCertificates) {
  const testing::TestPki& pki = testing::TestPki::Get();
  TempDir dir;
  const std::string garbage = dir.Join("garbage.pem");
  WriteFile(garbage, "not a certificate\n");
  const std::string broken = dir.Join("broken.pem");
  // A block with correct armour but a body that is not a certificate must fail the same way as
  // plain text.
  WriteFile(broken, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string empty = dir.Join("empty.pem");
  WriteFile(empty, "");
  // The server private key is valid PEM with no certificate in it; passing true for insecure does
  // not relax parsing.
  for (const std::string& path : {garbage, broken, empty, pki.serverKey}) {
    auto cfg = NewTLSConfig(path, true);
    ASSERT_FALSE(cfg.has_value()) << path;
    EXPECT_EQ(cfg.error().Message(), "failed to parse CA cert from \"" + path + "\" (invalid PEM?)");
  }
}

TEST(NewTLSConfigTest, LoadsEveryCertificateAndSkipsOtherBlocks) {
  const testing::TestPki& pki = testing::TestPki::Get();
  TempDir dir;
  const std::string bundle = dir.Join("bundle.pem");
  // The bundle holds a stray text line, a key block and two certificates; only the two
  // certificates count, so ExtraRootCount is 2 even though one of them is not a CA.
  WriteFile(bundle, "comment line\n" + testing::ReadFile(pki.serverKey) +
                        testing::ReadFile(pki.caCert) + testing::ReadFile(pki.serverCert));
  auto cfg = NewTLSConfig(bundle, false);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->ExtraRootCount(), 2u);
  EXPECT_FALSE(cfg->InsecureSkipVerify());
}

}  // namespace
}  // namespace wexlam::ioutils
