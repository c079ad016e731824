// The one rule for a Satellite address before anything is sent to it: every
// request carries the user name and password (basic authentication), so an
// address that names a scheme names https.
#pragma once

#include <string_view>

#include "common/error.h"

namespace vlkr::satellite {

// Fails, saying that https is required, when serverURL names a scheme other
// than https in any letter case. An address without a scheme passes: the
// request then fails before it is sent, as it always has.
Error RequireHttps(std::string_view serverURL);

}  // namespace vlkr::satellite
