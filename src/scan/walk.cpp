#include "scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace audiary::scan {

namespace walk_testing {
std::function<void(const std::filesystem::path&)> before_open_folder;
}  // namespace walk_testing

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 7> kAudioExtensions{"mp3", "wav", "m4a", "aac", "ogg", "flac", "opus"};

// One open folder of the walk. The descriptor chain (openat from the parent) means a folder swapped
// for a link between listing and opening is refused instead of followed.
struct Level {
  DIR* dir;
  stdfs::path path;
};

void close_level(Level& level) {
  if (level.dir != nullptr) ::closedir(level.dir);
  level.dir = nullptr;
}

DIR* open_folder(int parent_fd, const char* name, int& err) {
  const int flags = O_RDONLY | O_DIRECTORY | (parent_fd == AT_FDCWD ? 0 : O_NOFOLLOW);
  auto fd = fs::open_at(parent_fd, name, flags);
  if (!fd) {
    err = fd.error();
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) {
    err = errno;
    return nullptr;
  }
  (void)fd->release();  // the folder stream owns it now
  return dir;
}

unsigned char type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // FIFO, socket, device: never kept
}

}  // namespace

bool is_audio_extension(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Only ASCII letters are lowered, so no byte outside ASCII can ever match.
  const std::string ext = text::to_lower_ascii(std::string_view(name).substr(dot + 1));
  for (auto e : kAudioExtensions) {
    if (ext == e) return true;
  }
  return false;
}

std::string relative_path(const stdfs::path& root, const stdfs::path& file) {
  // The walk's own paths are the root's text, a separator and the names below it: the remainder of
  // the text, when it holds no empty component, is what comparing the components gives, at a
  // fraction of the cost (this runs once per file of every scan).
  const std::string_view r = root.native(), f_text = file.native();
  if (!r.empty() && f_text.size() > r.size() && f_text.starts_with(r)) {
    std::string_view rest = f_text.substr(r.size());
    if (r.back() == '/' || rest.front() == '/') {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (!rest.empty() && rest.back() != '/' && rest.find("//") == std::string_view::npos)
        return text::lossy_utf8(rest);
    }
  }
  auto f = file.begin();
  const auto fe = file.end();
  for (const auto& r : root) {
    if (r.empty()) continue;  // the trailing separator of "/music/"
    if (f == fe || *f != r) return text::path_to_text(file);
    ++f;
  }
  std::string rel;
  for (; f != fe; ++f) {
    if (f->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += f->native();
  }
  return text::lossy_utf8(rel);
}

bool is_mount_top(const stdfs::path& dir) {
  struct stat self, parent;
  if (::stat(dir.c_str(), &self) != 0) return false;
  if (::stat((dir / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool is_trash_folder_name(std::string_view name) {
  if (name == ".Trash") return true;
  constexpr std::string_view prefix = ".Trash-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

WalkResult walk_audio_files(const stdfs::path& root, const WalkOptions& options) {
  WalkResult out;
  // Unlike std::filesystem's recursive iterator, a folder that cannot be opened or listed ends only
  // that folder: the walk reports it and goes on with the next entry of its parent.
  std::vector<Level> stack;
  int err = 0;
  if (DIR* dir = open_folder(AT_FDCWD, root.c_str(), err)) {
    stack.push_back({dir, root});
  } else {
    out.errors.push_back({root, fs::os_error_text(err)});
  }

  while (!stack.empty()) {
    Level& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) out.errors.push_back({top.path, fs::os_error_text(errno)});
      close_level(top);
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(top.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since it was listed: nothing to keep. Anything else may hide files that still exist.
        if (errno != ENOENT) out.errors.push_back({top.path / name, fs::os_error_text(errno)});
        continue;
      }
      type = type_from_mode(st.st_mode);
    }

    if (type == DT_REG) {
      stdfs::path file = top.path / name;
      if (is_audio_extension(file)) out.files.push_back(std::move(file));
      continue;
    }
    if (type != DT_DIR) continue;  // links (never followed), FIFOs, sockets, devices

    if (stack.size() == 1) {
      const std::string_view n(name);
      if (n == "_data") continue;
      if (options.skip_trash && is_trash_folder_name(n)) continue;
    }
    stdfs::path child = top.path / name;
    if (walk_testing::before_open_folder) walk_testing::before_open_folder(child);
    DIR* dir = open_folder(::dirfd(top.dir), name, err);
    if (dir == nullptr) {
      out.errors.push_back({std::move(child), fs::os_error_text(err)});
      continue;
    }
    stack.push_back({dir, std::move(child)});  // `top` is not used past this point
  }
  return out;
}

WalkResult collect_audio_files(const stdfs::path& root) {
  return walk_audio_files(root, WalkOptions{.skip_trash = is_mount_top(root)});
}

}  // namespace audiary::scan
