// The one rule for a Satellite address before anything is sent to it: every
// request carries the user name and password (basic authentication), so an
// address that names a scheme names https.
#pragma once

#include <string_view>

#include "common/error.h"

namespace vlkr::satellite {

// Fails unless serverURL starts with "https://" (any letter case) followed
// by a host: an http address is told that the password goes over https
// only, anything else (no scheme, "host:port", "https//", other schemes)
// that the address must start with https://.
Error RequireHttps(std::string_view serverURL);

}  // namespace vlkr::satellite
