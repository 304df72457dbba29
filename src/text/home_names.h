// The names of everything the setup keeps in a Builder home, spelled here and
// nowhere else, as narrow literals: the code that reads names from outside
// (names_text) compares with them, and home_layout forms the home's paths
// from their wide forms (L"" VB_...). No windows.h: the readers also build
// natively.
#pragma once

// In the home: the portable marker, which makes a folder a portable home
// (home_text.h reads it); the support log.
#define VB_MARKER_NAME ".velmorin-portable"
#define VB_LOG "setup.log"
#define VB_VERSIONS "versions"
#define VB_DOWNLOADS "downloads"
#define VB_LOCK ".velmorin-lock"
// In versions: which version is current, and which was before it.
#define VB_CURRENT "current.txt"
#define VB_PREVIOUS "previous.txt"
// In a version: it is installed (its tag); the checksums of the parts that
// have folders of their own; the signing time of its list; the folders it
// lent to an update that is not current yet; the staging mark, which every
// folder the setup stages carries until its records are written.
#define VB_INSTALLED "installed.txt"
#define VB_PARTS "parts.txt"
#define VB_SIGNED "signed.txt"
#define VB_LENT ".velmorin-lent"
#define VB_STAGED ".velmorin-staged"
// A version that lends folders keeps its installed.txt under this name: it
// comes back by a rename, which needs no room on a drive that filled.
#define VB_INSTALLED_ASIDE ".velmorin-installed"
// Endings: versions\<tag>.part is the tag's staging folder; a folder on its
// way out is "<name>.gone"; a version swapped out for a repair is
// "<version>.rollback-<pid>-<ticks>"; a record is written as "<record>.tmp"
// and moved over.
#define VB_STAGING_END ".part"
#define VB_GONE_END ".gone"
#define VB_BACKUP_MARK ".rollback-"
#define VB_TEMP_END ".tmp"
// In downloads: a part's archive is "<sha256>.zip"; its download on the way
// "<archive>.part", with the record of where it came from "<archive>.resume".
#define VB_ARCHIVE_END ".zip"
#define VB_PARTIAL_END ".part"
#define VB_RESUME_END ".resume"
// The map of an archive's pieces, kept beside it as "<archive>.map".
#define VB_MAP_END ".map"
