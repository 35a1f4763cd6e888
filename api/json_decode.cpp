#include "json_decode.hpp"
