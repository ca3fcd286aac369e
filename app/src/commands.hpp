// The configuration directory and the two subcommands that only touch the
// local store: `peers` and `unpair`.
#pragma once

#include <filesystem>
#include <string>

namespace qor {

// QOR_CONFIG_DIR when set and not empty (as given, relative to the current
// directory if relative), else {roaming app data}/qor/qor/config. Both the
// local and the roaming folder must resolve, else "cannot determine config
// directory". Nothing is created or examined.
std::filesystem::path config_dir();

// Lists the paired hosts on standard output: "name<TAB>relay_url" per line
// in file order, or "no paired hosts".
void run_peers(const std::filesystem::path& dir);

// Forgets every peer named `name` and prints "unpaired {name}"; the error
// "no peer named {name}" (file untouched) when there is none.
void run_unpair(const std::filesystem::path& dir, const std::string& name);

}  // namespace qor
