/*
 * Defines the process-wide media-server flag, which starts false until the entry point sets it.
 */
#include "main/app_state.hpp"

namespace audiary::main {

std::atomic<bool> media_server_running{false};

}  // namespace audiary::main
