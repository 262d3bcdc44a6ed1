#include "library_edit/tag_write.hpp"

#include <sys/stat.h>

#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

#include <array>
#include <cerrno>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {

namespace tag_write_testing {
std::function<bool(RepairStep)> fail_step;
}  // namespace tag_write_testing

namespace {

using tag_write_testing::RepairStep;

constexpr std::uint64_t kSmallestFile = 10;
constexpr std::uint64_t kSearchWindow = 262'144;
constexpr std::size_t kSearchRead = 8'192;
constexpr std::uint64_t kSmallestGap = 1'025;
constexpr int kNameVariants = 50;
constexpr std::size_t kCopyBuffer = 1 << 20;

TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

TagLib::Tag* generic_tag(const scan::PrimaryTag& tag) {
  return std::visit(
      [](auto t) -> TagLib::Tag* {
        if constexpr (std::is_pointer_v<decltype(t)>) {
          return t;
        } else {
          return nullptr;
        }
      },
      tag);
}

// Reads the file's first bytes through TagLib's own stream.
TagLib::ByteVector read_at(TagLib::File& file, std::int64_t offset, unsigned long length) {
  file.seek(offset);
  return file.readBlock(length);
}

// TagLib saves an ID3v2 tag onto any file named .mp3 or .aac, audio or not; refusing a file without
// audio frames here gives the same answer as a file whose format cannot be determined.
std::expected<void, std::string> require_audio_frames(scan::TaggedFile& f) {
  const std::string unknown(scan::unknown_format_text);
  if (f.type() == scan::AudioFileType::mpeg) {
    if (static_cast<TagLib::MPEG::File&>(f.file()).firstFrameOffset() < 0) return std::unexpected(unknown);
    return {};
  }
  if (f.type() != scan::AudioFileType::aac) return {};
  // TagLib's MPEG reader does not know ADTS frames (layer bits 00): look for the first header ourselves,
  // right after any ID3v2 tag.
  const TagLib::ByteVector head = read_at(f.file(), 0, 10);
  std::uint64_t offset = 0;
  if (head.size() == 10) {
    unsigned char bytes[10];
    for (unsigned i = 0; i < 10; ++i) bytes[i] = static_cast<unsigned char>(head[i]);
    if (auto end = id3v2_tag_end(bytes)) {
      offset = *end;
      if (bytes[3] == 4 && (bytes[5] & 0x10) != 0) offset += 10;  // a version 2.4 footer
    }
  }
  const TagLib::ByteVector sync = read_at(f.file(), static_cast<std::int64_t>(offset), 2);
  const bool adts = sync.size() == 2 && static_cast<unsigned char>(sync[0]) == 0xFF &&
                    (static_cast<unsigned char>(sync[1]) & 0xF6) == 0xF0;
  if (!adts) return std::unexpected(unknown);
  return {};
}

std::expected<void, std::string> save_once(scan::TaggedFile& f, const TagEdits& edits, const scan::TempNamer& name_temp) {
  if (auto frames = require_audio_frames(f); !frames) return frames;
  TagLib::Tag* tag = generic_tag(f.primary_tag(true));
  if (tag == nullptr) return std::unexpected(std::string("the file cannot hold a tag"));
  apply_tag_text_field(*tag, EditedItem::title, edits.title);
  apply_tag_text_field(*tag, EditedItem::artist, edits.artist);
  apply_tag_text_field(*tag, EditedItem::album, edits.album);
  bool saved = false;
  switch (f.type()) {
    case scan::AudioFileType::mpeg:
    case scan::AudioFileType::aac:
      // Only the ID3v2 tag is rendered; an ID3v1 or APE tag stays as it is, byte for byte.
      saved = static_cast<TagLib::MPEG::File&>(f.file())
                  .save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                        TagLib::File::DoNotDuplicate);
      break;
    case scan::AudioFileType::wav:
      saved = static_cast<TagLib::RIFF::WAV::File&>(f.file())
                  .save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
      break;
    default:
      saved = f.file().save();
      break;
  }
  if (!saved) return std::unexpected(std::string("the tag could not be written to the file"));
  // TagLib saved into memory; only now does the file change, in place or through a new file.
  scan::DeferredWriteStream* pending = f.deferred_writes();
  if (pending == nullptr) return std::unexpected(std::string("the file was not opened for writing"));
  return pending->commit(name_temp);
}

bool injected(RepairStep step) { return tag_write_testing::fail_step && tag_write_testing::fail_step(step); }

std::expected<void, std::string> read_exact(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  return fs::read_exact_at(fd, reinterpret_cast<char*>(out), n, offset);
}

std::expected<void, std::string> write_all(int fd, const unsigned char* p, std::size_t n) {
  return fs::write_all(fd, std::string_view(reinterpret_cast<const char*>(p), n));
}

// Copies `length` bytes from `offset` of `from` to the end of `to`, a buffer at a time.
std::expected<void, std::string> copy_range(int from, int to, std::uint64_t offset, std::uint64_t length,
                                            std::vector<unsigned char>& buffer) {
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    if (auto r = read_exact(from, buffer.data(), n, offset); !r) return r;
    if (auto w = write_all(to, buffer.data(), n); !w) return w;
    offset += n;
    length -= n;
  }
  return {};
}

// `base`, or its numbered variants 1 to 50 while a name is taken; the last one even when taken.
std::filesystem::path free_name(const std::filesystem::path& folder, const std::string& base,
                                const std::string& separator) {
  std::filesystem::path candidate = folder / base;
  for (int n = 1; n <= kNameVariants; ++n) {
    if (!fs::lstat_path(candidate)) break;
    candidate = folder / (base + separator + std::to_string(n));
  }
  return candidate;
}

// The failures of link() that say this file system (or this file) takes no further hard link.
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

// A backup that is another name of the file itself was left by a repair killed before its copy took
// the file's place: removing that name loses nothing. A backup that is a file of its own may be the
// only copy of the original, so it stays.
void remove_linked_backups(const std::filesystem::path& folder, const std::string& base,
                           const struct stat& file) {
  for (int n = 0; n <= kNameVariants; ++n) {
    const std::string name = n == 0 ? base + ".bak" : base + ".bak." + std::to_string(n);
    const std::filesystem::path candidate = folder / name;
    if (auto st = fs::lstat_path(candidate); st && S_ISREG(st->st_mode) && fs::same_file(*st, file))
      (void)fs::remove_path(candidate);
  }
}

// Where the zero run lies, or why there is none to remove.
struct Gap {
  std::uint64_t tag_end = 0, sync = 0;
};

std::expected<std::optional<Gap>, std::string> find_zero_gap(int fd, std::uint64_t size) {
  if (size < kSmallestFile) return std::optional<Gap>{};
  unsigned char header[10];
  if (injected(RepairStep::read_header)) return std::unexpected("read id3 header failed: " + fs::os_error_text(EIO));
  if (auto r = read_exact(fd, header, sizeof header, 0); !r) return std::unexpected("read id3 header failed: " + r.error());
  const auto tag_end = id3v2_tag_end(header);
  if (!tag_end || *tag_end >= size) return std::optional<Gap>{};

  const std::uint64_t window_end = std::min(*tag_end + kSearchWindow, size);
  std::array<unsigned char, kSearchRead> buffer;
  std::uint64_t pos = *tag_end;
  bool first = true, only_zeros = true;
  unsigned char previous = 0;
  while (pos < window_end) {
    if (injected(RepairStep::search)) return std::unexpected("read failed: " + fs::os_error_text(EIO));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window_end - pos, buffer.size()));
    auto read = fs::read_some_at(fd, reinterpret_cast<char*>(buffer.data()), want, pos);
    if (!read) return std::unexpected("read failed: " + read.error());
    const std::size_t got = *read;
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      const unsigned char b = buffer[i];
      if (!first) {
        if (previous == 0xFF && b >= 0xE0) {
          const std::uint64_t sync = pos + static_cast<std::uint64_t>(i) - 1;
          if (!only_zeros || sync - *tag_end < kSmallestGap) return std::optional<Gap>{};
          return std::optional<Gap>(Gap{*tag_end, sync});
        }
        if (previous != 0) only_zeros = false;
      }
      first = false;
      previous = b;
    }
    pos += static_cast<std::uint64_t>(got);
  }
  return std::optional<Gap>{};
}

// The repair's steps; every failure leaves the audio file as it was under its own name.
std::expected<void, std::string> remove_zero_gap(const std::filesystem::path& path, const scan::TempNamer& name_temp) {
  if (injected(RepairStep::open)) return std::unexpected("open failed: " + fs::os_error_text(EIO));
  auto source = fs::open_regular(path);
  if (!source) return std::unexpected("open failed: " + source.error());
  auto status = fs::stat_fd(source->fd.get());
  if (!status) return std::unexpected("metadata failed: " + status.error());
  const struct stat st = *status;
  auto gap = find_zero_gap(source->fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!gap) return std::unexpected(std::move(gap.error()));
  if (!*gap) return {};

  const std::filesystem::path folder = path.parent_path();
  const std::string base = path.has_filename() ? path.filename().native() : std::string("file.mp3");
  remove_linked_backups(folder, base, st);
  const std::filesystem::path temp = free_name(folder, scan::tag_write_temp_name(base, fs::process_id()), ".");
  if (injected(RepairStep::create_temp)) return std::unexpected("create temp failed: " + fs::os_error_text(EIO));
  const auto folder_fd = fs::open_folder(folder);
  if (!folder_fd) return std::unexpected("create temp failed: " + folder_fd.error());
  // Held while it is written, so that the settle of a note naming it never takes it while it is.
  auto created = fs::create_held_file(folder_fd->get(), temp.filename().native(), 0600);
  if (!created) return std::unexpected("create temp failed: " + fs::os_error_text(created.error()));
  fs::UniqueFd out = std::move(*created);
  // From here on a failure removes the temporary file again.
  auto abandon = [&](std::string why) {
    out = fs::UniqueFd();
    (void)fs::remove_path(temp);
    return std::unexpected(std::move(why));
  };
  if (name_temp) {
    auto made = fs::stat_fd(out.get());
    if (!made) return abandon("create temp failed: " + made.error());
    if (auto named = name_temp(temp, *made); !named) return abandon("create temp failed: " + named.error());
  }
  // The copy takes the original's place, so it gets the original's permissions.
  if (auto m = fs::set_mode(out.get(), st.st_mode & 07777); !m) return abandon("create temp failed: " + m.error());

  std::vector<unsigned char> buffer(kCopyBuffer);
  if (injected(RepairStep::copy_head)) return abandon("copy head failed: " + fs::os_error_text(EIO));
  if (auto c = copy_range(source->fd.get(), out.get(), 0, (*gap)->tag_end, buffer); !c)
    return abandon("copy head failed: " + c.error());
  if (injected(RepairStep::copy_tail)) return abandon("copy tail failed: " + fs::os_error_text(EIO));
  const std::uint64_t tail = static_cast<std::uint64_t>(st.st_size) - (*gap)->sync;
  if (auto c = copy_range(source->fd.get(), out.get(), (*gap)->sync, tail, buffer); !c)
    return abandon("copy tail failed: " + c.error());
  // The copy must be on disk before it replaces the original.
  if (injected(RepairStep::sync_temp)) return abandon("copy tail failed: " + fs::os_error_text(EIO));
  if (auto synced = fs::sync_file(out.get()); !synced) return abandon("copy tail failed: " + synced.error());
  if (auto closed = fs::close_file(std::move(out)); !closed) return abandon("copy tail failed: " + closed.error());
  source->fd = fs::UniqueFd();

  // The backup is a second name of the original itself: the original keeps its own name until the
  // copy replaces it in one rename, so a kill at any moment leaves one of the two under that name.
  const std::filesystem::path backup = free_name(folder, base + ".bak", ".");
  if (injected(RepairStep::rename_to_backup)) return abandon("rename to bak failed: " + fs::os_error_text(EIO));
  bool has_backup = true;
  const auto linked =
      injected(RepairStep::link_backup) ? std::expected<void, int>(std::unexpected(EPERM)) : fs::hard_link(path, backup);
  if (!linked) {
    // Without hard links the copy, already on disk, replaces the original in the same one rename,
    // with no backup beside it.
    if (!no_hard_links(linked.error())) return abandon("rename to bak failed: " + fs::os_error_text(linked.error()));
    has_backup = false;
  } else if (auto now = fs::lstat_path(backup); !now || !fs::same_file(*now, st)) {
    // The name no longer held the file that was copied: leave whatever is there alone.
    (void)fs::remove_path(backup);
    return abandon("rename to bak failed: the file was replaced during the repair");
  }
  // The one replacement of a user's file this program makes: by its own repaired copy.
  const std::expected<void, std::string> replaced = injected(RepairStep::replace)
                                                       ? std::unexpected(fs::os_error_text(EIO))
                                                       : fs::rename_path(temp, path);
  if (!replaced) {
    if (has_backup) (void)fs::remove_path(backup);  // only a second name: the original still has its own
    (void)fs::remove_path(temp);
    return std::unexpected("replace failed: " + replaced.error());
  }
  // Until the folder is synced the name may still point at the original on disk: keep the backup
  // until then, so a power cut leaves one of the two.
  const auto dir_fd = fs::open_folder(folder);
  const bool synced = !injected(RepairStep::sync_folder) && dir_fd && fs::sync_file(dir_fd->get());
  if (!synced) {
    return std::unexpected(std::string(has_backup ? "sync folder failed; the backup stays" : "sync folder failed"));
  }
  if (has_backup && !injected(RepairStep::delete_backup)) (void)fs::remove_path(backup);
  return {};
}

}  // namespace

std::string tag_text_as_written(std::string_view text) {
  return scan::replace_control_chars(text::trim_unicode_whitespace(text));
}

void apply_tag_text_field(TagLib::Tag& tag, EditedItem item, const std::optional<std::string>& text) {
  if (!text) return;
  // An empty text makes TagLib remove the item (the ID3v2 frame, every Vorbis field, the MP4 atom).
  const TagLib::String value = utf8(tag_text_as_written(*text));
  switch (item) {
    case EditedItem::title:
      tag.setTitle(value);
      break;
    case EditedItem::artist:
      tag.setArtist(value);
      break;
    case EditedItem::album:
      tag.setAlbum(value);
      break;
  }
}

std::optional<std::uint64_t> id3v2_tag_end(const unsigned char (&header)[10]) {
  if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (header[i] >= 0x80) return std::nullopt;
    size = (size << 7) | header[i];
  }
  return size + 10;
}

void strip_id3_zero_gap(const std::filesystem::path& path, const scan::TempNamer& name_temp) {
  (void)remove_zero_gap(path, name_temp);
}

std::expected<void, std::string> save_with_mpeg_repair(
    scan::AudioFileType type, const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(bool second)>& save, const scan::TempNamer& name_temp) {
  auto first = save(false);
  if (first) return {};
  if (type != scan::AudioFileType::mpeg || first.error().find(scan::unknown_format_text) == std::string::npos)
    return std::unexpected("save tag failed: " + first.error());
  strip_id3_zero_gap(path, name_temp);
  auto second = save(true);
  if (!second) return std::unexpected("save tag failed: " + second.error());
  return {};
}

std::expected<void, std::string> write_track_tags(scan::TaggedFile file, const std::filesystem::path& path,
                                                  const TagEdits& edits, const scan::TempNamer& name_temp) {
  std::optional<scan::TaggedFile> opened(std::move(file));
  const scan::AudioFileType type = opened->type();
  return save_with_mpeg_repair(
      type, path,
      [&](bool second) -> std::expected<void, std::string> {
        if (!second) {
          auto saved = save_once(*opened, edits, name_temp);
          opened.reset();  // closed before the repair renames anything
          return saved;
        }
        // The repair may have put a new file at the path: a handle from before would write to the old one.
        auto reopened = scan::read_tagged_file(path, scan::TagFileAccess::read_write);
        if (!reopened) return std::unexpected(std::move(reopened.error()));
        return save_once(*reopened, edits, name_temp);
      },
      name_temp);
}

}  // namespace audiary::library_edit
