// Deleting a tree of files.
#pragma once

#include <filesystem>

namespace qor::platform {

// Deletes `path` and everything below it, at any depth, without following
// symbolic links (a link is deleted, never what it points to). Failures are
// ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace qor::platform
