#include "drive_space_table.h"

namespace sharegauge {

// Leaked on purpose so that no static destructor runs under a poller.
DriveSpaceState* const DriveSpaceInstance = new DriveSpaceState;

}  // namespace sharegauge
