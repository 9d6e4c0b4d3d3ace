#include "commands/status.hpp"

#include "cli/console.hpp"

namespace kelvo {

void cmdStatus() { fatal("not implemented yet"); }
void cmdLogs() { fatal("not implemented yet"); }

} // namespace kelvo
