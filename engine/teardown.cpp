#include "engine/teardown.hpp"
