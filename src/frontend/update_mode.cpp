/*
 * Runs one signature update; an empty error text means success and gives exit status 0, otherwise
 * 1.
 */
#include <iostream>

#include "app/app.hpp"
#include "frontend/run_modes.hpp"

namespace av {

int run_update_mode(App& app) {
  const std::string error = app.update_now();
  std::cout << (error.empty() ? "Signatures updated." : error) << '\n' << std::flush;
  app.shutdown();
  return error.empty() ? 0 : 1;
}

}  // namespace av
