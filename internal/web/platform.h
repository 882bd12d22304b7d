// What the panel's listener needs from the system beyond sockets, in the one platform file
// (platform_linux.cpp), so a port replaces only that file.
#pragma once

#include <vector>

namespace corvellan::web::platform {

// The sockets this process holds open right now, by descriptor. Empty when the system cannot tell.
std::vector<int> OpenSockets();

}  // namespace corvellan::web::platform
