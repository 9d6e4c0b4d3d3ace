#include "engine/client_config.hpp"
