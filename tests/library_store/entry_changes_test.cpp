// The commands' changes as a scan's final list takes them: each path's last word wins, a chain of
// renames leaves the entry only where it ended, and the list stays sorted by relPath. Another process's
// changes are found by comparing two readings of the file by track id.
#include "library_store/entry_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace audiary::library_store {
namespace {

records::TrackV2 track(const std::string& rel, const std::string& id) {
  records::TrackV2 t;
  t.id = id;
  t.rel_path = rel;
  return t;
}

records::TrackV2 titled(const std::string& rel, const std::string& id, const std::string& title) {
  records::TrackV2 t = track(rel, id);
  t.title = title;
  return t;
}

// "relPath=id" for each record, in order, and ":title" where it has one.
std::string listed(const std::vector<records::TrackV2>& tracks) {
  std::string out;
  for (const auto& t : tracks)
    out += (out.empty() ? "" : " ") + t.rel_path + "=" + t.id + (t.title ? ":" + *t.title : "");
  return out;
}

// The file as this process last read it, and as another process left it.
void another_process(EntryChanges& c, std::vector<records::TrackV2> now) {
  std::vector<records::TrackV2> before = {track("a", "1"), track("c", "3"), track("e", "5")};
  before[1].abs_path = "/where/the/library/was/c";
  c.take_in(before, now);
}

TEST(EntryChanges, TheScansSortedListTakesEachPathsLastWord) {
  const struct {
    const char* what;
    std::function<void(EntryChanges&)> made;
    const char* want;  // the list after, from "a=1 c=3 e=5" as the scan found it
  } cases[] = {
      {"nothing", [](EntryChanges&) {}, "a=1 c=3 e=5"},
      {"a retitle in place", [](EntryChanges& c) { c.put("c", track("c", "3'")); }, "a=1 c=3' e=5"},
      {"a rename to a path that sorts first", [](EntryChanges& c) { c.put("e", track("0", "5")); },
       "0=5 a=1 c=3"},
      {"a move to the end", [](EntryChanges& c) { c.put("a", track("z", "1")); }, "c=3 e=5 z=1"},
      {"a move onto a path the scan found anew", [](EntryChanges& c) { c.put("a", track("c", "1")); },
       "c=1 e=5"},
      {"a chain of renames",
       [](EntryChanges& c) {
         c.put("a", track("b", "1"));
         c.put("b", track("d", "1"));
       },
       "c=3 d=1 e=5"},
      {"a rename, then another track renamed into the freed name",
       [](EntryChanges& c) {
         c.put("a", track("b", "1"));
         c.put("c", track("a", "3"));
       },
       "a=3 b=1 e=5"},
      {"a drop", [](EntryChanges& c) { c.drop("c"); }, "a=1 e=5"},
      {"a rename, then the file trashed",
       [](EntryChanges& c) {
         c.put("a", track("b", "1"));
         c.drop("b");
       },
       "c=3 e=5"},
      {"a drop of a path the scan does not list", [](EntryChanges& c) { c.drop("x"); }, "a=1 c=3 e=5"},
      {"another process moved a track: its id stays, its old path goes",
       [](EntryChanges& c) {
         another_process(c, {track("a", "1"), track("e", "5"), track("z", "3")});
       },
       "a=1 e=5 z=3"},
      {"another process retitled a track, and the library lies elsewhere now",
       [](EntryChanges& c) {
         another_process(c, {track("a", "1"), titled("c", "3", "new"), track("e", "5")});
       },
       "a=1 c=3:new e=5"},
      {"another process trashed a track",
       [](EntryChanges& c) {
         another_process(c, {track("a", "1"), track("e", "5")});
       },
       "a=1 e=5"},
      {"another process listed a new track, and renamed one into the path another left",
       [](EntryChanges& c) {
         another_process(c, {track("a", "1"), track("b", "2"), track("c", "5")});
       },
       "a=1 b=2 c=5"},
      {"another process changed nothing",
       [](EntryChanges& c) {
         another_process(c, {track("a", "1"), track("c", "3"), track("e", "5")});
       },
       "a=1 c=3 e=5"},
      {"another process retitled a track this process then renamed",
       [](EntryChanges& c) {
         c.put("a", track("b", "1"));
         std::vector<records::TrackV2> before = {track("b", "1"), track("c", "3"), track("e", "5")};
         c.take_in(before, {titled("b", "1", "new"), track("c", "3"), track("e", "5")});
       },
       "b=1:new c=3 e=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EntryChanges changes;
    c.made(changes);
    std::vector<records::TrackV2> tracks = {track("a", "1"), track("c", "3"), track("e", "5")};
    changes.apply_to_sorted(tracks);
    EXPECT_EQ(listed(tracks), c.want);
  }
}

}  // namespace
}  // namespace audiary::library_store
