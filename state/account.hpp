#pragma once

namespace kelvo {

// "kelvo login": takes a token (environment, flag or prompt), has the service check it, saves it.
void cmdLogin();

// "kelvo logout": removes the saved token and service URL.
void cmdLogout();

} // namespace kelvo
