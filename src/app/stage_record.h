// The staging folder of the window's web download, noted in the state folder while it may
// exist ("download-stage.txt", one line: its absolute path), so that a window that dies during
// a download (killed, a power cut) does not leave the partial payload on disk for good: the
// next window removes the folder it finds noted there.
#pragma once

#include <string>

// Where this process notes its staging folders (empty: nowhere). One note per process.
void qm_stage_record_start(const std::string& record_path);
void qm_stage_record_stop();
// On the thread that runs a download, around the run: every staging folder the run makes is
// noted before it exists; after the run the note goes once the run has removed its folder
// (a folder still there stays noted for the next start).
void qm_stage_record_begin();
void qm_stage_record_end();
// Removes the folder that `record_path` names (when it is a staging folder that no running
// download holds) and then the note. False when the folder is held and so kept, with its note.
bool qm_stage_record_sweep(const std::string& record_path);
