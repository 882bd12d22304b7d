/*
 * Supplies the default site, the version cut at its first "-", and Deferred, which keeps steps
 * under a mutex and runs them newest first.
 */
#include "cmd/corvellan/app.h"

#include "internal/updates/trust.h"

namespace corvellan::app {

std::string DefaultSite() { return updates::DistributionOrigin(); }

std::string PlainVersion() {
  std::string_view v = kVersion;
  return std::string(v.substr(0, v.find('-')));
}

void Deferred::Add(std::function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

void Deferred::Run() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      if (steps_.empty()) return;
      step = std::move(steps_.back());
      steps_.pop_back();
    }
    // The step runs outside the lock, so it may Add another step, which Run then takes next.
    step();
  }
}

}  // namespace corvellan::app
