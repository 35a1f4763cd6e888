#include "portal_services.hpp"
