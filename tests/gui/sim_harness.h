#pragma once

// The window's production pieces pointed at an in-process simulator: a program directory
// of its own whose config.json holds the simulator's session, and deployment settings
// naming the simulator for every host.

#include <filesystem>
#include <memory>
#include <string>

#include "gui/window/main_window.h"
#include "sim/alpha_sim.h"

namespace alpha::testing {

class SimHarness {
 public:
  static constexpr const char* kCookie = "p20t=gui-session-0001; lang=zh-CN";

  // Starts the simulator (check `error()`), installs the settings, writes config.json.
  explicit SimHarness(sim::SimOptions options = {});
  ~SimHarness();

  const std::string& error() const { return error_; }
  sim::Simulator& sim() { return *sim_; }
  const std::filesystem::path& program_dir() const { return dir_; }

  // default_gui_options() with this program directory, the start-up loading reading its
  // config.json, no clock synchronisation and no 10-second wait before the balance.
  GuiOptions gui_options() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::string error_;
};

}  // namespace alpha::testing
