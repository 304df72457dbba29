// The clean-up of the versions folder once a new version is current.
// Worker thread; never fails the run.
#pragma once

// Deletes every folder under versions but the tag's that the setup made (a
// version, a staging folder, a backup, a ".gone" folder); anything else is
// left alone, and so are failures.
void remove_old_versions(const wchar_t *versions, const char *tag);
