#include "util/sha256.hpp"
