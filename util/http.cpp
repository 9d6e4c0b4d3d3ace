#include "util/http.hpp"
