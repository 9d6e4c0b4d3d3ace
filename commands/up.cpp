#include "commands/up.hpp"

#include "cli/console.hpp"

namespace kelvo {

void cmdUp() { fatal("not implemented yet"); }

} // namespace kelvo
