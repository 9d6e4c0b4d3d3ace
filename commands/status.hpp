#pragma once

namespace kelvo {

// "kelvo status".
void cmdStatus();

// "kelvo logs".
void cmdLogs();

} // namespace kelvo
