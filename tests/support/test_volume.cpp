#include "test_volume.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "wait_until.h"

namespace {

bool Mounted(const std::string& root) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point == root) return true;
  return false;
}

}  // namespace

TestVolume::TestVolume() {
  char folder[] = "/tmp/sharegauge-volume-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  root_ = folder;
  Mount();
}

void TestVolume::Mount() {
  daemon_ = std::make_unique<LineProcess>(std::vector<std::string>{SHAREGAUGE_TEST_VOLUME, root_});
  const std::string ready = daemon_->ReadLine(std::chrono::seconds(20));
  if (ready != "mounted")
    throw std::runtime_error("FUSE test volume did not mount at " + root_ +
                             ": these tests need /dev/fuse, fuse3 and root (see its stderr)");
}

void TestVolume::Unmount() {
  daemon_.reset();
  // auto_unmount's helper unmounts once the daemon is gone, but on a loaded
  // machine it was seen not to: a detach of our own does not depend on it.
  if (Mounted(root_)) umount2(root_.c_str(), MNT_DETACH);
  if (!WaitUntil([&] { return !Mounted(root_); }, std::chrono::seconds(30), std::chrono::milliseconds(10)))
    throw std::runtime_error("test volume at " + root_ + " stayed mounted after its daemon ended");
}

TestVolume::~TestVolume() {
  daemon_.reset();  // end of input: every hang released, then unmounted
  if (Mounted(root_)) umount2(root_.c_str(), MNT_DETACH);
  rmdir(root_.c_str());
}

// The daemon, or an exception where it was ended (Unmount without Mount).
LineProcess& TestVolume::Daemon() {
  if (!daemon_) throw std::runtime_error("test volume at " + root_ + " is not mounted");
  return *daemon_;
}

void TestVolume::Command(const std::string& line) {
  const std::string reply = Daemon().Ask(line);
  if (reply != "ok") throw std::runtime_error("test volume: '" + line + "' gave '" + reply + "'");
}

void TestVolume::Free(const std::string& name, std::uint64_t bytes) {
  Command("free " + name + " " + std::to_string(bytes));
}
void TestVolume::Fail(const std::string& name) { Command("fail " + name); }
void TestVolume::Hang(const std::string& name) { Command("hang " + name); }
void TestVolume::ReleaseHangs() { Command("release"); }

int TestVolume::Hung(const std::string& name) { return std::stoi(Daemon().Ask("hung " + name)); }

bool TestVolume::WaitHung(const std::string& name, int count) {
  return WaitUntil([&] { return Hung(name) == count; }, std::chrono::seconds(30),
                   std::chrono::milliseconds(10));
}
