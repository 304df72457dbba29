// The unpacking of a part's archive with Windows' tar. Worker thread.
#pragma once
#include "base/result.h"
#include "base/sizes.h"
#include "text/setup_list.h"

// Unpacks the archive with Windows' tar into the part's folder in staging
// (given back in dest). tar runs in the folder that holds both (the home) and
// gets both paths relative to it, which must be plain ASCII (k_bad_name
// otherwise, before anything is made or started). Fails unless tar
// succeeded; a tar that failed on a full drive (it says so, or the drive has
// less than 1 MiB left) gives space_failure.
result unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive, int portable,
                   wchar_t dest[k_path_chars]);
