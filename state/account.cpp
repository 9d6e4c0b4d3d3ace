#include "state/account.hpp"

#include "cli/console.hpp"

namespace kelvo {

void cmdLogin() { fatal("not implemented yet"); }
void cmdLogout() { fatal("not implemented yet"); }

} // namespace kelvo
