// What the panel's listener needs from the system beyond sockets, in the one platform file
// (platform_linux.cpp), so a port replaces only that file.
#pragma once

namespace corvellan::web::platform {

// How many descriptors this process may hold open (its soft limit); 0 when the system cannot tell.
long DescriptorLimit();

// Whether every byte written to the connected socket `fd` has reached the peer's system; false when the
// system cannot tell.
bool AllSentAcknowledged(int fd);

}  // namespace corvellan::web::platform
