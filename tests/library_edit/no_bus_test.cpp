// The file-manager openers where there is no session bus at all.
#include <gtest/gtest.h>

#include "edit_library.hpp"
#include "shell_env.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

const bool env_ready = (shell_env(false), true);

TEST(OpenersWithoutABus, TheFolderOpensWithItsHandlerAndPropertiesFail) {
  EditLibrary lib(true, shell_env(false).scratch);
  lib.write(lib / "Album/a.mp3", "x");
  EXPECT_EQ(lib.call("open_folder", {{"absPath", (lib / "Album/a.mp3").string()}}), "null");
  // GLib hands a local folder to the handler as its path.
  EXPECT_EQ(handler_calls(1), std::vector<std::vector<std::string>>{{(lib / "Album").string()}});
  EXPECT_EQ(lib.call("open_file_properties", {{"absPath", (lib / "Album/a.mp3").string()}}),
            "!failed to open properties: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

}  // namespace
}  // namespace audiary::library_edit
