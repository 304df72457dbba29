// Folders the current version lends to a per-user take-over, and every way
// they go back. The version keeps a record of them (k_lent_name, written
// before each folder moves) and has no installed.txt until they are back or
// the borrower is current. Each function says its thread.
#pragma once

// Adds the folder (its part's checksum) to the version's record of what it
// lends from tag from to tag to: 1, or 0 when it could not be written.
int lend_folder(const wchar_t *version, const char *from, const char *to, const char *sha256, const wchar_t *folder);
// Takes the record's last folder off again (its move did not happen).
void unlend_last(const wchar_t *version);
// The version stops counting as installed: its installed.txt goes aside
// (VB_INSTALLED_ASIDE, when it is a plain file of the setup's; else its name
// goes). 1 when installed.txt is gone, *had telling whether it was there.
int set_installed_aside(const wchar_t *version, int *had);
// The version counts as installed again: its installed.txt comes back from
// aside by a rename (no new room needed), or is written anew with tag: 1, or
// 0 when neither could be done.
int restore_installed(const wchar_t *version, const char *tag);
// Gives the current version every folder it lent back, from the borrower's
// staging folder or from the borrower published but not current (which then
// loses installed.txt), and makes it installed again: 1 when it is whole (or
// lent nothing); 0 when a folder is nowhere to be found; -1 when one is there
// but could not be moved back (another program holds it). Only folders the
// version's parts.txt names go back, never through a link. Never ends the run;
// the caller holds the home's lock.
int heal_current(const wchar_t *versions);
// Around the steps that move the home's folders (a take-over; publication to
// the records): a run given up from the window's thread (abandon_run) waits
// for the step to end. Worker.
void moves_begin(void);
void moves_end(void);
// Notes the run's versions folder: from now on a closed window (abandon_run)
// gives lent folders back; a failure does through heal_now. Worker.
void heal_on_abort(const wchar_t *versions);
// heal_current for the noted versions folder between moves (its result).
// Worker.
int heal_now(void);
// The window closed before the run ended (why: for the log): waits for the
// worker's step that moves folders to end, stops it there and heals the home. Main thread; the
// process ends after it.
void abandon_run(const wchar_t *why);
// Before --launch or a game's launcher: heals the home when no other setup
// holds it (another run gives back what it borrowed itself). Main thread.
void heal_home(const wchar_t *home);
