#include "util/signals.hpp"
