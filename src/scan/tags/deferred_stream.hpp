#pragma once
// A TagLib stream over a file opened only for reading, whose writes are held in memory until someone
// commits them. The file as TagLib has edited it is a list of pieces, each either a range of the
// original file or bytes of memory, so a save that moves the whole audio block costs no copying
// here; the writer then sees whether the original bytes kept their places (the new tag fitted) or
// the file has to be written out anew.
#include <sys/stat.h>
#include <taglib/tiostream.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace audiary::scan {

// Told of each temporary file a write makes beside the file it writes (tag_write_temp_name), right
// after making it and before any byte goes in, with the temporary's status: a name alone proves
// nothing, so only a temporary that was named this way can later be told apart from a user's file of
// the same name and removed. A failure abandons the write, its temporary removed.
using TempNamer = std::function<std::expected<void, std::string>(const std::filesystem::path& temp,
                                                                 const struct stat& made)>;

class DeferredWriteStream final : public TagLib::IOStream {
 public:
  struct Piece {
    std::uint64_t start = 0;  // where it lies in the edited file
    std::uint64_t length = 0;
    // A range of the original file from `original_offset`, or, with `bytes`, bytes of memory from
    // `bytes_offset`.
    std::uint64_t original_offset = 0;
    std::shared_ptr<const std::string> bytes;
    std::size_t bytes_offset = 0;
  };

  // Takes ownership of `fd`, open for reading, of a file `original_size` bytes long.
  DeferredWriteStream(int fd, std::filesystem::path path, std::uint64_t original_size);
  ~DeferredWriteStream() override;

  TagLib::FileName name() const override { return path_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override;
  void removeBlock(unsigned long start, unsigned long length) override;
  bool readOnly() const override { return false; }
  bool isOpen() const override { return static_cast<bool>(fd_); }
  void seek(long offset, Position p) override;
  long tell() const override { return static_cast<long>(position_); }
  long length() override { return static_cast<long>(size_); }
  void truncate(long length) override;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t original_size() const { return original_size_; }
  // True when a read of the original file failed: the edited file cannot be trusted.
  bool read_failed() const { return read_failed_; }

  // Puts the edited file at the path. Where it fits in place, only the changed bytes are written
  // into the file; otherwise the whole edited file is written beside it (tag_write_temp_name), flushed,
  // renamed over it keeping its permission bits, and the folder flushed, so a kill leaves the old file
  // or the new one. The temporary file is held (fs::create_held_file) while it is written and told to
  // `name_temp` (when given) as soon as it exists. Fails, writing nothing, when the path no longer
  // names the file that was read.
  std::expected<void, std::string> commit(const TempNamer& name_temp = {});

  // The edited file, in order.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // Every original byte still at its own offset and the length unchanged: the edit can be written
  // into the file where it stands, one memory piece at a time.
  bool fits_in_place() const;
  // The memory pieces whose bytes differ from what the original holds at their place.
  std::vector<Piece> changed_pieces();

 private:
  // The index of the piece holding `offset` (< size_), found by bisection.
  std::size_t piece_at(std::uint64_t offset) const;
  // Makes a piece boundary at `offset` (<= size_) and answers the index of the piece starting there.
  std::size_t split_at(std::uint64_t offset);
  // Replaces [start, start + replace) with `data`, shifting what follows.
  void replace(std::uint64_t start, std::uint64_t replace, const TagLib::ByteVector& data);
  void renumber(std::size_t from);
  bool read_original(std::uint64_t offset, char* out, std::size_t n);
  std::expected<void, std::string> write_in_place(int dir_fd);
  std::expected<void, std::string> write_beside(int dir_fd, const struct stat& original, const TempNamer& name_temp);
  // After a commit the file at the path is the edited one: read it from now on.
  void rebase(int fd);

  fs::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t original_size_, size_, position_ = 0;
  std::vector<Piece> pieces_;
  bool read_failed_ = false;
};

namespace tag_commit_testing {
enum class Step {
  before_in_place_write,  // the changed bytes are about to go into the file
  after_in_place_write,
  before_replace,  // the new file is written and flushed beside the old one
  after_replace,   // the new file has the name; the folder is not yet flushed
};
// Called at each step of a commit. Set it only while no commit runs.
extern std::function<void(Step)> at;
}  // namespace tag_commit_testing

}  // namespace audiary::scan
