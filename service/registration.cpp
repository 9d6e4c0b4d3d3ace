#include "service/registration.hpp"
