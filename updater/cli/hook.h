// Upgrade hooks: fix-up steps run before or after an upgrade from old enough builds.
#pragma once

#include <cstdint>

// A step; its result becomes the exit status of the child that runs it (0 is success).
using UPDTHookAction = int (*)();

struct UPDTHookEntry {
    uint32_t version;       // highest installed build the step runs for; 0: always
    UPDTHookAction action;  // null ends a table
    int type;               // UPDT_HOOK_HARD: a failing pre-hook stops the upgrade flow
};

inline constexpr int UPDT_HOOK_HARD = 2;

// Runs the built-in pre-hook table when `pre` is 1, else the post-hook table.
int UPDTRunHooks(int pre);
// Runs `table` (ended by an entry without action) as pre-hooks or post-hooks against the
// installed build read from "/etc.defaults/VERSION". Pre-hooks: 0, or the result of the
// first failing hard hook. Post-hooks: always 0.
int UPDTRunHookTable(const UPDTHookEntry *table, bool pre);
// Runs one entry if it applies to `build`; 0 when skipped or successful, the step's
// result otherwise, -1 for a missing entry.
int UPDTHookExec(const UPDTHookEntry *entry, int build);
// Runs `action` in a child with its standard streams on /dev/null and returns the exit
// status (0..255; 128 + signal number when the child was killed), or -1 when no child
// can be created.
int UPDTHookRunAction(UPDTHookAction action);
