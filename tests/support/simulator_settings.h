#pragma once

// Points the program's exchange hosts and its trust at a running simulator.

#include "common/settings.h"
#include "sim/alpha_sim.h"

namespace alpha::test {

inline DeploymentSettings simulator_settings(const sim::Simulator& sim) {
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = sim.host();
  settings.EXCHANGE_STREAM_HOST = sim.host();
  settings.EXTRA_CA_FILE = sim.ca_file().string();
  return settings;
}

}  // namespace alpha::test
