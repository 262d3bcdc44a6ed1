#pragma once
// The content hash of a file and the track id of a relative path.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace audiary::records {

// Bytes taken from each end of a file.
inline constexpr std::size_t kHashSampleSize = 262'144;

// SHA-256 over the size (8 bytes, little-endian), the first min(size, 256 KiB) bytes and, when the
// file is larger, its last 256 KiB; 64 lower-case hex digits. Errors: "open failed: {}" (also for a
// folder or any other file that is not regular, refused without blocking, and for a failure to read
// the size), "read head failed: {}", "read tail failed: {}"; a file that ends early gives the cause
// "failed to fill whole buffer".
std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path);

// MD5 of the UTF-8 bytes of `rel_path` exactly as given; 32 lower-case hex digits.
std::string compute_track_id(std::string_view rel_path);

namespace content_hash_testing {
// Called with the open descriptor right after the size was taken; lets a test change the file
// between the size and the reads. Not thread-safe: set it only while no hash runs.
extern void (*after_metadata)(int fd);
}  // namespace content_hash_testing

}  // namespace audiary::records
