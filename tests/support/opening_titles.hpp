#pragma once
// Titles whose first page shows the page's collation: case and accents equal, digit runs as numbers,
// Han by their reading before Latin, titles missing or empty (the file name then), equal titles by
// path and equal paths by place. kOpeningOrder is the order Intl.Collator("zh-CN", {sensitivity:
// "base", numeric: true}) gives them in an engine (title, else name; then path; then place).
#include <cstddef>
#include <vector>

namespace audiary::test_support {

struct OpeningTitle {
  const char* title;  // nullptr: none
  const char* name;
  const char* rel_path;
};

inline const std::vector<OpeningTitle> kOpeningTitles = {
    {"track 2", "x.mp3", "a/x.mp3"},     {"Track 10", "y.mp3", "a/y.mp3"}, {"éclair", "e1.mp3", "b/e1.mp3"},
    {"Eclair", "e2.mp3", "a/e2.mp3"},    {"", "Apple.mp3", "Apple.mp3"},   {nullptr, "zebra.mp3", "zebra.mp3"},
    {"爱", "ai.mp3", "ai.mp3"},          {"海", "hai.mp3", "hai.mp3"},     {"Love", "l1.mp3", "z/l.mp3"},
    {"love", "l2.mp3", "z/l.mp3"},       {"LÖVE", "l3.mp3", "y/l.mp3"},    {"歌 2", "g2.mp3", "g2.mp3"},
    {"歌 10", "g10.mp3", "g10.mp3"},     {"Ärger", "ae.mp3", "ae.mp3"},    {"1999", "n.mp3", "n.mp3"},
    {"夜", "ye.mp3", "ye.mp3"},
};
inline const std::vector<std::size_t> kOpeningOrder = {14, 6, 11, 12, 7, 15, 4, 13, 3, 2, 10, 8, 9, 0, 1, 5};

}  // namespace audiary::test_support
