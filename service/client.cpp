#include "service/client.hpp"
