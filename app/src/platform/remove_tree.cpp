#include "remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {

namespace {

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<DirId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Deletes every entry of the open directory `dir` that is not a directory
// and returns the names of the directories in it, none of them followed.
std::vector<std::string> clear_files(int dir) {
  std::vector<std::string> subdirs;
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return subdirs;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return subdirs;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  ::closedir(d);
  return subdirs;
}

// Deletes what is inside the open directory `top`. It walks down and back up
// through "..", holding one directory open at a time, so neither the depth
// of the tree nor the descriptor limit stops it; each step up checks that
// ".." is still the directory it came from, and stops when it is not (the
// tree was moved meanwhile).
void remove_below(int top) {
  struct Level {
    DirId id;
    std::string name;  // of the directory below, inside this one
  };
  std::vector<Level> above;  // from `top` down to the current directory's parent
  std::set<DirId> stuck;     // directories that could not be emptied
  auto top_id = id_of(top);
  if (!top_id) return;
  int cur = ::dup(top);
  DirId cur_id = *top_id;
  while (cur >= 0) {
    bool descended = false;
    for (const auto& name : clear_files(cur)) {
      int sub = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      auto sub_id = id_of(sub);
      if (!sub_id || stuck.count(*sub_id)) {
        ::close(sub);
        continue;
      }
      above.push_back({cur_id, name});
      ::close(cur);
      cur = sub;
      cur_id = *sub_id;
      descended = true;
      break;
    }
    if (descended) continue;
    // Empty, or as empty as it gets: up one level and delete it there.
    if (above.empty()) break;
    int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = -1;
    if (parent < 0) break;
    Level level = std::move(above.back());
    above.pop_back();
    if (id_of(parent) != level.id) {
      ::close(parent);
      break;
    }
    if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) != 0) stuck.insert(cur_id);
    cur = parent;
    cur_id = level.id;
  }
  if (cur >= 0) ::close(cur);
}

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlink(path.c_str());
      return;
    }
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // A process that was killed a moment ago may still finish the write it
    // was in: a second pass takes what it left.
    for (int pass = 0; pass < 3; ++pass) {
      remove_below(dir);
      if (::rmdir(path.c_str()) == 0 || errno != ENOTEMPTY) break;
    }
    ::close(dir);
  } catch (...) {
    // Out of memory: what is left stays.
  }
}

}  // namespace qor::platform
