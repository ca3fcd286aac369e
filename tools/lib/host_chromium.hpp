// The host's chromium back end: a local headless Chromium whose DevTools
// WebSocket serves every stream.
//
// The browser runs with a fresh profile in a temporary directory and its
// DevTools server on a port the system picks (read back from the profile's
// "DevToolsActivePort" file). Its "/json/version" document is the host's Hello
// payload, and each stream gets its own WebSocket connection to the browser's
// webSocketDebuggerUrl. The browser runs in a process group of its own, which
// is killed when the Chromium object goes (and by the kernel if this process
// dies first); the profile directory is removed then.
#pragma once

#include "host_backend.hpp"
#include "launcher.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qor::host {

struct ChromiumOptions {
  std::string binary = "/usr/bin/chromium";
  // How long the browser may take until its DevTools server answers.
  std::chrono::milliseconds start_timeout{30000};
};

class Chromium {
 public:
  // Starts the browser and waits until "/json/version" answers; throws Error
  // (with the tail of the browser's own log) when it does not start.
  explicit Chromium(ChromiumOptions options = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Kills the browser's process group, reaps it and removes the temporary
  // directory. Safe to call more than once.
  void stop();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The path of the browser's DevTools WebSocket, "/devtools/browser/{id}".
  const std::string& ws_path() const { return ws_path_; }
  // The "/json/version" document, as the browser sent it.
  const std::string& version_json() const { return version_json_; }
  // The temporary directory: "profile" (the user-data-dir) and "chromium.log".
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void start(const ChromiumOptions& options);

  platform::Process process_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string ws_path_;
  std::string version_json_;
  std::filesystem::path dir_;
};

// Bridges each stream to its own DevTools WebSocket connection of `browser`.
std::unique_ptr<Backend> make_chromium_backend(std::shared_ptr<Chromium> browser);

}  // namespace qor::host
