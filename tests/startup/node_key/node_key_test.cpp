// The node key file: first-run creation, reloading, the accepted record forms
// and every way the file or its folder can be unusable.
#include "startup/node_key.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "p2p/crypto/key_vectors.hpp"
#include "p2p/crypto/param_name.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "startup/globals.hpp"
#include "startup/paths.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using p2p::Bytes;
using p2p::PeerId;
namespace vectors = p2p::test_vectors;

// After SetUp, keyPath_ is only a name. Nothing exists there, so a test starts in the first-run
// state unless it writes the file or puts something else at that path.
class NodeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test works with an empty
    // folder path.
    ASSERT_TRUE(temp_.ok());
    folder_ = temp_.path();
    keyPath_ = joinPath(folder_, kNodeKeyFileName);
  }
  // A test may leave the folder read-only; the folder's owner removes it.
  void TearDown() override {
    // The error_code overload reports failure without throwing, and perm_options::add only adds
    // the owner's bits. TearDown runs before temp_ is destroyed, so the folder is writable again
    // by the time it has to be removed.
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  void writeKeyFile(const Bytes& content) const {
    std::ofstream out(keyPath_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  // A file that cannot be opened reads as empty Bytes, not as an error.
  Bytes readKeyFile() const {
    std::ifstream in(keyPath_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  mirl::testing::TempFolder temp_{"node-key"};
  std::string folder_;
  std::string keyPath_;
};

TEST_F(NodeKeyTest, FirstRunCreatesPrivateRecordFileThatLaterRunsReload) {
  auto created = loadOrCreateNodeKey(keyPath_);
  ASSERT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(created->type(), p2p::KeyType::Ed25519);

  Bytes content = readKeyFile();
  // The record is two tag-and-value pairs and the key: 08 01 is field 1 (Type) with value 1, 12 40
  // is field 2 (Data) with length 0x40 = 64, so 4 + 64 = 68 bytes.
  ASSERT_EQ(content.size(), 68u);
  EXPECT_EQ(p2p::toHex(p2p::ByteView(content).first(4)), "08011240");
  EXPECT_EQ(content, *created->marshal());
  struct stat status {};
  ASSERT_EQ(::stat(keyPath_.c_str(), &status), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  auto reloaded = loadOrCreateNodeKey(keyPath_);
  ASSERT_TRUE(reloaded.ok()) << reloaded.message();
  EXPECT_EQ(PeerId::fromPublicKey(reloaded->publicKey()),
            PeerId::fromPublicKey(created->publicKey()));
  // Equal bytes show that the second run only read the file and did not write a new record over
  // it.
  EXPECT_EQ(readKeyFile(), content);
}

TEST_F(NodeKeyTest, GetPrivateKeyUsesTheCleanedFolderPath) {
  // The surplus "//./" must vanish from the resulting path. The folder is a global that outlives
  // this test, so a test that depends on it sets it first.
  nodeKeyFolderPath = folder_ + "//./";
  EXPECT_EQ(getNodeKeyFilePath(), folder_ + "/node.key");
  p2p::PrivateKey first = getPrivateKey();
  // The first call creates the file and the second loads it. Equal public keys show that the
  // identity was stored and not made anew.
  p2p::PrivateKey second = getPrivateKey();
  EXPECT_EQ(first.publicKey(), second.publicKey());
  EXPECT_TRUE(fs::is_regular_file(keyPath_));
}

struct AcceptedRecord {
  const char* name;
  Bytes content;
  std::string_view peerId;
};

// Builds the longer Ed25519 record, in which the public half appears twice. The 64 data bytes grow
// by the last 32 to 96, so the whole record goes from 68 to 100 bytes.
Bytes ed25519OldForm() {
  Bytes data = vectors::fromHex(vectors::kEd25519Private);
  data[3] = 0x60;  // Data length 96
  // The half is copied out first because insert may move the vector's storage, and a vector must
  // not be given a range of its own elements to insert.
  const Bytes publicHalf(data.end() - 32, data.end());
  data.insert(data.end(), publicHalf.begin(), publicHalf.end());
  return data;
}

class NodeKeyAcceptedRecord : public NodeKeyTest,
                              public ::testing::WithParamInterface<AcceptedRecord> {};

// The last check matters most for the old form: it is accepted as it stands and not rewritten in
// the 68-byte form.
TEST_P(NodeKeyAcceptedRecord, LoadsWithItsPeerIdAndStaysUntouched) {
  writeKeyFile(GetParam().content);
  auto key = loadOrCreateNodeKey(keyPath_);
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(PeerId::fromPublicKey(key->publicKey()).toBase58(), GetParam().peerId);
  EXPECT_EQ(readKeyFile(), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NodeKeyAcceptedRecord,
    ::testing::Values(
        AcceptedRecord{"Ed25519", vectors::fromHex(vectors::kEd25519Private),
                       vectors::kEd25519PeerId},
        AcceptedRecord{"Ed25519OldForm", ed25519OldForm(), vectors::kEd25519PeerId},
        AcceptedRecord{"Rsa", vectors::fromHex(vectors::kRsaPrivate), vectors::kRsaPeerId},
        AcceptedRecord{"Secp256k1", vectors::fromHex(vectors::kSecp256k1Private),
                       vectors::kSecp256k1PeerId},
        AcceptedRecord{"Ecdsa", vectors::fromHex(vectors::kEcdsaPrivate), vectors::kEcdsaPeerId}),
    p2p::test_vectors::ParamName());

struct RejectedRecord {
  const char* name;
  Bytes content;
  const char* errorPart;
};

class NodeKeyRejectedRecord : public NodeKeyTest,
                              public ::testing::WithParamInterface<RejectedRecord> {};

// A broken key file is reported, never replaced by a fresh identity.
TEST_P(NodeKeyRejectedRecord, FailsAndLeavesTheFileAsItWas) {
  writeKeyFile(GetParam().content);
  auto key = loadOrCreateNodeKey(keyPath_);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find(GetParam().errorPart), std::string::npos) << key.message();
  EXPECT_EQ(readKeyFile(), GetParam().content);
}

// The header still promises 64 data bytes, but only 40 - 4 = 36 follow it.
Bytes truncatedRecord() {
  Bytes data = vectors::fromHex(vectors::kEd25519Private);
  data.resize(40);
  return data;
}

// Flips one bit in the second copy of the public half. Lengths and fields stay valid, so only the
// comparison of the two copies can refuse the record.
Bytes oldFormWithDifferentCopies() {
  Bytes data = ed25519OldForm();
  data.back() ^= 0x01;
  return data;
}

// Zero bytes are a valid protobuf message with no fields, so "Empty" fails on the missing Type and
// not in the parser. "Text" fails in the parser: 'n' is 0x6e = 13 * 8 + 6, and wire type 6 does
// not exist.
INSTANTIATE_TEST_SUITE_P(
    Contents, NodeKeyRejectedRecord,
    ::testing::Values(RejectedRecord{"Empty", {}, "lacks the required field Type"},
                      RejectedRecord{"Truncated", truncatedRecord(), "protobuf"},
                      RejectedRecord{"Text", p2p::toBytes("not a key\n"), "protobuf"},
                      RejectedRecord{"OnlyType", {0x08, 0x01}, "lacks the required field Data"},
                      RejectedRecord{"OldFormCopiesDiffer", oldFormWithDifferentCopies(),
                                     "differ"}),
    p2p::test_vectors::ParamName());

TEST_F(NodeKeyTest, UnwritableFolderFailsWithoutCreatingAFile) {
  std::string target = keyPath_;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; sysfs refuses new files to everyone.
    if (!fs::is_directory("/sys")) GTEST_SKIP() << "no /sys to stand in for a read-only folder";
    target = "/sys/node.key";
  } else {
    // Read and search without write lets the path be looked up but no file be created in the
    // folder.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto key = loadOrCreateNodeKey(target);
  ASSERT_FALSE(key.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test: the message must
  // begin with the failed call and its path.
  EXPECT_EQ(key.message().rfind("open " + target + ": ", 0), 0u) << key.message();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(NodeKeyTest, FolderThatIsARegularFileFails) {
  std::string plainFile = joinPath(folder_, "plain");
  std::ofstream(plainFile) << "x";
  auto key = loadOrCreateNodeKey(joinPath(plainFile, kNodeKeyFileName));
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find("Not a directory"), std::string::npos) << key.message();
  EXPECT_TRUE(fs::is_regular_file(plainFile));
}

TEST_F(NodeKeyTest, KeyPathThatIsAFolderFails) {
  fs::create_directory(keyPath_);
  auto key = loadOrCreateNodeKey(keyPath_);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find("Is a directory"), std::string::npos) << key.message();
}

TEST_F(NodeKeyTest, EndlessFileIsRefusedAfterABoundedRead) {
  // The link is followed to a device that never reaches end of file. A loader that read until the
  // end would never return, so the error has to come from a size cap.
  fs::create_symlink("/dev/zero", keyPath_);
  auto key = loadOrCreateNodeKey(keyPath_);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find("larger than"), std::string::npos) << key.message();
}

// A first run whose write fails part-way must not leave a partial file that
// would make every later start fail.
TEST_F(NodeKeyTest, PartlyWrittenFileIsRemoved) {
  // The file size limit and the signal disposition belong to a process, so they are set in a child
  // and cannot disturb the other tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process. When it is ignored, the write fails with an error
    // instead, and the loader gets the chance to remove its partial file.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};  // the record is 68 bytes: the write stops short
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto key = loadOrCreateNodeKey(keyPath_);
    // The status is inverted: 0 means the load failed as expected. _Exit also skips exit handlers
    // and destructors, so the child does not clean up the folder the parent still uses.
    std::_Exit(key.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(keyPath_));
}

TEST_F(NodeKeyTest, GetPrivateKeyAbortsWithTheDecoderError) {
  // Writes an empty file, which is not the same as none: a missing file would be created and
  // getPrivateKey would succeed.
  writeKeyFile({});
  nodeKeyFolderPath = folder_;
  EXPECT_EXIT(getPrivateKey(), ::testing::ExitedWithCode(2), "lacks the required field Type");
}

}  // namespace
}  // namespace mirl
