#include "common/out.h"

#include <cstdio>

namespace vlkr {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void flushOut() { std::fflush(stdout); }

}  // namespace vlkr
