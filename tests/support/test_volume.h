// A mounted test volume (see test_volume_daemon.cpp) in a fresh temporary folder,
// released and unmounted when this goes, whatever the test did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "line_process.h"

class TestVolume {
 public:
  TestVolume();  // throws, naming the cause, if FUSE cannot be mounted
  ~TestVolume();

  const std::string& root() const { return root_; }  // the mount point
  void Free(const std::string& name, std::uint64_t bytes);
  void Fail(const std::string& name);
  void Hang(const std::string& name);
  void Release(const std::string& name, std::uint64_t bytes) { Free(name, bytes); }
  void ReleaseHangs();
  int Hung(const std::string& name);  // callers blocked in it right now
  bool WaitHung(const std::string& name, int count);
  // Ends the daemon, as a filesystem process that exits; the root is left a
  // plain folder. Mount() serves it again, every setting back to its default.
  void Unmount();
  void Mount();

 private:
  void Command(const std::string& line);
  LineProcess& Daemon();
  std::string root_;
  std::unique_ptr<LineProcess> daemon_;
};
