/*
 * Finds the per-user settings and data folders from the XDG variables, falling back to $HOME,
 * finds the temporary folder, and makes new folders only their owner can use.
 */
#include "folders.hpp"

#include "error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qor::platform {

namespace {

// The variable's value when it is set and not empty.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so XDG_CONFIG_HOME="" falls back to $HOME/.config.
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* below_home) {
  if (auto p = env_path(var)) return p;
  // With HOME=/home/u and no XDG_DATA_HOME this gives /home/u/.local/share; with neither set,
  // nothing.
  if (auto home = env_path("HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // When the system names no temporary folder, "/tmp" stands in rather than an error.
  return ec ? std::filesystem::path("/tmp") : dir;
}

void create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error::from(ec);
  // Parents that already exist are accepted above, but mkdir itself fails with EEXIST on anything
  // at `path`, so the last folder is always new.
  if (::mkdir(path.c_str(), 0700) != 0) throw Error(std::strerror(errno));
}

}  // namespace qor::platform
