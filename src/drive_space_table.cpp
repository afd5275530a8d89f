#include "drive_space_table.h"

namespace sharegauge {

DriveSpaceState& DriveSpace() noexcept {
  // Leaked on purpose so that no static destructor runs under a poller.
  static DriveSpaceState* const state = new DriveSpaceState;
  return *state;
}

}  // namespace sharegauge
