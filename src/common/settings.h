#pragma once

#include <filesystem>
#include <string>

namespace alpha {

// Deployment settings: where the program finds the exchange and its helpers. They come
// from "settings.json" in the resource directory over the compiled-in defaults below.
// A host may carry a port ("127.0.0.1:8443").
struct DeploymentSettings {
  std::string EXCHANGE_WEB_HOST = "www.binance.com";
  std::string EXCHANGE_STREAM_HOST = "nbstream.binance.com";
  std::string TOKEN_LIST_HOST;
  std::string IP_ECHO_HOST = "api.ipify.org";
  std::string TIME_SERVER_HOST = "pool.ntp.org";
  // No compiled-in value: without one in the settings file debug mode cannot be entered.
  std::string DEBUG_PASSWORD;
  // PEM file of an extra trusted certificate authority (absolute, or relative to the
  // resource directory); empty for none.
  std::string EXTRA_CA_FILE;
};

inline constexpr const char* kSettingsFileName = "settings.json";

// Reads `dir`/settings.json over the defaults. A missing file means the defaults; a
// malformed one is reported on the console and the defaults stand. Unknown keys are
// ignored; a known key of the wrong type is reported and skipped. A relative
// EXTRA_CA_FILE is taken from the file's own directory.
DeploymentSettings load_deployment_settings(const std::filesystem::path& dir);
// The same for a settings file by its path; an empty path means the defaults.
DeploymentSettings load_deployment_settings_file(const std::filesystem::path& file);

// The process-wide settings; the entry installs them once before the window is built.
DeploymentSettings deployment_settings();  // a copy: tests may install new ones
void install_deployment_settings(DeploymentSettings settings);

// Directory of the running executable, and the resource directory in force
// (file_locations().resource_dir).
std::filesystem::path program_directory();
std::filesystem::path resource_directory();

}  // namespace alpha
