#include "commands/down.hpp"

#include "cli/console.hpp"

namespace kelvo {

void cmdDown() { fatal("not implemented yet"); }

} // namespace kelvo
