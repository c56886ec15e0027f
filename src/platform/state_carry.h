// Earlier versions kept every per-user file in ~/Library/Application Support/Quaymarten. Each
// program that uses the per-user folders carries that folder over once, as it starts, to the
// config and state folders of platform/paths.h.
#pragma once

#include <string>
#include <vector>

// Moves each entry of the earlier folder that belongs to the running user: the records the
// programs keep for themselves (uploads/, updates/, download-stage.txt) into the state folder,
// everything else into the config folder. Entries are renamed, so modes and times stay and a
// link is moved, never followed; the earlier folder itself must be a real folder of the user.
// Upload journals go one by one into the state folder's uploads/; one that an upload holds
// locked (it is running from the earlier folder) stays for a later start. An entry whose name
// is taken at its new place, one of another user, or one on another file system stays where it
// is. The earlier folder goes once it is empty. Programs that start at the same moment take
// turns on a lock on the earlier folder; one that waited finds it gone. Nothing happens while
// QUAYMARTEN_STATE_DIR names a folder. Returns what stayed behind and why, one text each (empty
// when everything went or there was nothing to carry).
std::vector<std::string> qm_platform_carry_over_state();
