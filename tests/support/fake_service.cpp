#include "tests/support/fake_service.hpp"
