#pragma once

namespace kelvo {

// "kelvo down".
void cmdDown();

} // namespace kelvo
