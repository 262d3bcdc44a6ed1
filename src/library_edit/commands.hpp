#pragma once
// Every command of the library editing module, for the entry point's command table.

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

void register_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
