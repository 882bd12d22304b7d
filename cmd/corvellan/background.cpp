#include <thread>

#include "cmd/corvellan/app.h"

namespace corvellan::app {

// Without the panel the background run is the engine's device loop (which runs the upload loop) until the
// application is stopped.
base::Error RunBackground(App& app) {
  std::thread deviceLoop([&app] { app.engine->Run(app.ctx); });
  app.ctx.Wait();
  app.stop();
  deviceLoop.join();
  return {};
}

}  // namespace corvellan::app
