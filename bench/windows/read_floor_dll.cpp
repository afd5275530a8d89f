// The read floor (read_floor.h) as a DLL of its own, so that under Wine the
// library's read is measured beside a read of the same kind: a call into a
// DLL, one hash and one probe.
#include <string>
#include <vector>

#include "read_floor.h"

extern "C" __declspec(dllexport) void* FloorMake(const char* const* keys, int count) {
  return new bench::FloorTable(std::vector<std::string>(keys, keys + count), 100.0);
}

extern "C" __declspec(dllexport) int FloorCheck(const void* table, const char* path, double* reading) {
  return static_cast<const bench::FloorTable*>(table)->Read(path, *reading);
}
