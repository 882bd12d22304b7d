/*
 * Starts detached threads, turning the system_error that std::thread throws when no thread can be
 * made into false.
 */
#include "internal/base/thread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace corvellan::base {

bool StartDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace corvellan::base
