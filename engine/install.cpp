#include "engine/install.hpp"
