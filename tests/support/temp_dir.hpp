#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// its scope.
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace audiary::test_support {

class TempDir {
 public:
  // The folder is named "<prefix>-XXXXXX" so that a leftover one shows which tests made it.
  explicit TempDir(std::string_view prefix = "audiary-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as text, as a library root is given.
  std::string text() const { return path_.native(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // The names directly inside the folder.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().native());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// A temporary folder used as a library root.
class TempLibrary : public TempDir {
 public:
  using TempDir::TempDir;
  // Where the library's track cache lives, spelled out here rather than asked of the code under test.
  std::filesystem::path cache_file() const { return path() / "_data" / "library.json"; }
};

}  // namespace audiary::test_support
