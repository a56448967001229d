#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace alpha::sim {

struct GeneratedTls {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A private certificate authority (P-256, ten years) and a server certificate it signs
// for localhost, 127.0.0.1 and ::1. Nothing on failure, with the reason in `error`.
std::optional<GeneratedTls> generate_tls(std::string* error);

std::optional<std::string> read_text_file(const std::filesystem::path& path);
// Writes atomically enough for our use (temp file, rename); `private_file` gives 0600.
bool write_text_file(const std::filesystem::path& path, const std::string& text, bool private_file,
                     std::string* error);

}  // namespace alpha::sim
