// One table of the filesystems whose volume lives elsewhere: what the query
// learns by magic number and what /etc/fstab or the mount table says by
// name never disagree.
#include "filesystem_types.h"

#include <gtest/gtest.h>

namespace {

using sharegauge::FilesystemKind;

TEST(FilesystemTypesTest, EveryTypeIsOfTheSameKindByItsNameAndByItsMagicNumber) {
  for (const auto& type : sharegauge::NetworkFilesystemTypes) {
    SCOPED_TRACE(std::string(type.name));
    EXPECT_NE(type.kind, FilesystemKind::Local);
    EXPECT_EQ(sharegauge::KindOfFilesystemNamed(type.name), type.kind);
    EXPECT_EQ(sharegauge::KindOfFilesystemMagic(type.magic), type.kind);
  }
}

TEST(FilesystemTypesTest, NamesAndMagicNumbersAreJudgedAsTheQueryAndTheWatcherMeetThem) {
  const struct {
    const char* name;
    std::uint32_t magic;
    FilesystemKind kind;
  } cases[] = {
      // A share that answers by magic as /etc/fstab names it (gfs2, a
      // cluster filesystem: once only a network name, then read as local).
      {"gfs2", 0x01161970, FilesystemKind::Network},
      {"nfs4", 0x6969, FilesystemKind::Network},
      {"cifs", 0xFE534D42, FilesystemKind::Network},  // an SMB2 or later dialect
      // Any FUSE filesystem, listed or not.
      {"fuse.sshfs", sharegauge::FuseMagic, FilesystemKind::Fuse},
      {"fuse.mergerfs", sharegauge::FuseMagic, FilesystemKind::Fuse},
      {"ext4", 0xEF53, FilesystemKind::Local},
      {"tmpfs", 0x01021994, FilesystemKind::Local},
      {"btrfs", 0x9123683E, FilesystemKind::Local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharegauge::KindOfFilesystemNamed(c.name), c.kind);
    EXPECT_EQ(sharegauge::KindOfFilesystemMagic(c.magic), c.kind);
  }
  EXPECT_EQ(sharegauge::KindOfFilesystemNamed("fuse."), FilesystemKind::Fuse);
  EXPECT_EQ(sharegauge::KindOfFilesystemNamed("nfs4x"), FilesystemKind::Local) << "names are exact";
}

}  // namespace
