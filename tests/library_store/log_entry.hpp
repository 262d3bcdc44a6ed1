#pragma once
// An entry of the library file as the journal's line and writer tests record it: a track at `rel`,
// titled `title`, under a library root that no test opens.
#include <string>

#include "library_records/content_hash.hpp"
#include "library_records/track.hpp"

namespace audiary::library_store::log_tests {

inline records::TrackV2 log_entry(const std::string& rel, const std::string& title) {
  records::TrackV2 t;
  t.id = records::compute_track_id(rel);
  t.name = rel;
  t.rel_path = rel;
  t.abs_path = "/lib/" + rel;
  t.file_hash = "hash";
  t.title = title;
  t.source = "scanned";
  return t;
}

}  // namespace audiary::library_store::log_tests
