// library.json and its journal as a start finds them, on any bytes, read through the store's public
// calls in a library of real files. The input: one byte of flags, the bytes of library.json, then
// (after a line "#journal") those of the journal.
//   bit 0-1, with bit 7: the journal is a link to a file outside the library (1), a folder (2), a FIFO (3)
//   bit 2: a header naming the file's digest goes before the journal's lines
//   bit 3: each line of the journal gets its right checksum (a last line without a line break stays so)
//   bit 4-5, with bit 6: library.json is a link to a file outside (1), a folder (2), a FIFO (3)
// What the store shows must be what the journal's rules make of the two files (journal_model.hpp),
// the same again after a restart, and nothing outside `_data` may be read or changed.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/digest.hpp"
#include "fuzz_check.hpp"
#include "journal_model.hpp"
#include "library_fixture.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"

namespace {

using namespace audiary;
using Kind = library_store::LibraryFileView::Kind;
namespace stdfs = std::filesystem;

constexpr std::string_view kJournalMark = "\n#journal\n";

// Each line's body given its checksum.
std::string with_checksums(std::string_view journal) {
  std::string out;
  while (!journal.empty()) {
    const std::size_t nl = journal.find('\n');
    if (nl == std::string_view::npos) {
      out += library_store::line_of(journal);
      out.pop_back();  // still cut short
      break;
    }
    out += library_store::line_of(journal.substr(0, nl));
    journal.remove_prefix(nl + 1);
  }
  return out;
}

// A name in `_data` that is not a regular file, or one that is a link to the file outside.
void make_odd(const fuzz::LibraryFixture& fx, const stdfs::path& at, int kind) {
  if (kind == 1) stdfs::create_symlink(fx.outside / fuzz::LibraryFixture::kVictim, at);
  if (kind == 2) stdfs::create_directory(at);
  if (kind == 3) FUZZ_CHECK(::mkfifo(at.c_str(), 0644) == 0);
}

// The odd name is still there, under its own name or set aside: the store deletes nothing it did not make.
void check_kept_aside(const stdfs::path& data, const std::string& name, int kind) {
  std::error_code ec;
  for (stdfs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().native();
    if (n != name && !n.starts_with(name + ".corrupt-")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if ((kind == 1 && S_ISLNK(st.st_mode)) || (kind == 2 && S_ISDIR(st.st_mode)) ||
        (kind == 3 && S_ISFIFO(st.st_mode)))
      return;
  }
  std::fprintf(stderr, "%s (kind %d) is gone\n", name.c_str(), kind);
  FUZZ_CHECK(!"a name that is no regular file is kept or set aside, never removed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& fx = fuzz::LibraryFixture::get();
  const stdfs::path& root = fx.root;
  const stdfs::path dir = root / "_data";
  const std::uint8_t flags = data[0];
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  const std::size_t mark = input.find(kJournalMark);
  const std::string file(input.substr(0, mark));
  std::optional<std::string> journal;
  if (mark != std::string_view::npos) {
    const std::string_view lines = input.substr(mark + kJournalMark.size());
    journal = (flags & 8) ? with_checksums(lines) : std::string(lines);
    if (flags & 4) journal = library_store::header_line(digest::sha256_hex(file)) + *journal;
  }
  const int file_kind = (flags & 0x40) ? (flags >> 4) & 3 : 0;
  const int journal_kind = (flags & 0x80) && journal ? flags & 3 : 0;

  fx.reset_data();
  if (file_kind == 0)
    fuzz::put_file(dir / "library.json", file);
  else
    make_odd(fx, dir / "library.json", file_kind);
  if (journal_kind != 0)
    make_odd(fx, dir / "library.journal", journal_kind);
  else if (journal)
    fuzz::put_file(dir / "library.journal", *journal);

  const fuzz::Loaded first = fuzz::load_fresh(root);
  fx.check_rest_untouched();
  fuzz::check_data_names(root);
  if (file_kind != 0) check_kept_aside(dir, "library.json", file_kind);
  if (journal_kind != 0) check_kept_aside(dir, "library.journal", journal_kind);

  const auto v2 =
      file_kind == 0 ? records::library_cache_v2_from_json(file) : json::Result<records::LibraryCacheV2>();
  if (file_kind != 0) {
    FUZZ_CHECK(first.kind == Kind::missing || first.kind == Kind::read_failed);
  } else if (!v2) {
    // Not a version-2 file: nothing of a journal applies, and the file is never replaced.
    FUZZ_CHECK(first.kind == Kind::not_v2 || first.kind == Kind::read_failed);
    bool kept = false;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().native();
      if ((n == "library.json" || n.starts_with("library.json.corrupt-")) && fuzz::slurp(it->path()) == file)
        kept = true;
    }
    FUZZ_CHECK(kept);
  } else {
    FUZZ_CHECK(first.kind == Kind::v2);
    const records::LibraryCacheV2 want = fuzz::replay_model(
        root, *v2, digest::sha256_hex(file), journal_kind == 0 && journal ? std::string_view(*journal) : "");
    if (fuzz::lists_plain_paths(root, *v2)) {
      fuzz::check_same_cache("the cache after a start", first.cache, want, journal ? std::string_view(*journal) : "");
      // The file holds what was shown: as it was, or rewritten in its one form.
      std::string canonical;
      FUZZ_CHECK(records::write_library_cache_json(want, canonical).has_value());
      const std::string now = fuzz::slurp(dir / "library.json");
      FUZZ_CHECK(now == file || now == canonical);
    } else {
      // A file that lists odd paths itself: whatever else comes of it, no record adds one.
      for (const auto& t : first.cache.tracks) {
        bool listed = fuzz::plain_rel_path(root, t.rel_path);
        for (const auto& o : v2->tracks) listed = listed || o.rel_path == t.rel_path;
        FUZZ_CHECK(listed);
      }
    }
  }

  // A restart shows the same.
  const fuzz::Loaded again = fuzz::load_fresh(root);
  if (!(again == first)) {
    fuzz::print_tracks("first start", first.cache);
    fuzz::print_tracks("second start", again.cache);
    FUZZ_CHECK(!"a second start shows what the first showed");
  }
  fx.check_rest_untouched();
  fuzz::check_data_names(root);
  library_store::for_tests::forget_all();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  library_store::for_tests::set_quiet_ms(0);
  fuzz::LibraryFixture::get();
  return 0;
}
