// What the panel's listener needs from the system beyond sockets, in the one platform file
// (platform_linux.cpp), so a port replaces only that file.
#pragma once

#include <cstddef>
#include <optional>

namespace corvellan::web::platform {

// How many descriptors this process may hold open (its soft limit); 0 when the system cannot tell.
long DescriptorLimit();

// The bytes written to the connected socket `fd` that the peer's system has not acknowledged yet: those still
// queued to be sent, and those sent but not yet confirmed. None when the system cannot tell.
std::optional<size_t> Unacknowledged(int fd);

}  // namespace corvellan::web::platform
