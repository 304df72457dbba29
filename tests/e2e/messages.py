"""What the setup says, word for word, and the constants the tests share.

Every message a test expects is spelled here once: the status lines, the
failures a headless run writes after "error " and a box shows, and the
templates of those that name a part, a path or a figure. A change of the
program's wording is then one change here. The texts are the program's,
byte for byte."""
import re
from urllib.parse import urlsplit

from release_fixtures import test_origin

MIB = 1 << 20

# With this list address a run fails fast without asking any server: a run
# that does not start the installed Builder at once cannot install anything.
OFFLINE = {"VELMORIN_SETUP_LIST": "https://localhost:1/velmorin-setup.txt"}

# The release server the test build asks, and the page its messages send the
# user to.
ORIGIN = test_origin()
HOST = urlsplit(ORIGIN).hostname
RELEASES_PAGE = ORIGIN + "/Velmorin/Velmorin/releases/latest"

SETUP_CAPTION = "Velmorin Builder setup"

# ---- the home ---------------------------------------------------------------

HOME_UNAVAILABLE = ("The Builder home is unavailable or its portable marker is invalid. For a new portable "
                    "install, put this setup in a writable folder and start it with --portable.")
# The home that went bad while the window was up, found by the check after
# the repair pause.
HOME_SPOILED = "The Builder home is unavailable or its portable marker is invalid."
PATH_TOO_LONG = ("A path in this portable installation is too long for the Windows setup. Use a shorter "
                 "Builder home.")
WAITING = "Waiting for another Velmorin Builder setup to finish..."


def home_path_too_long(home):
    return f"A path in the Builder home is too long for the Windows setup ({home}...). Use a shorter Builder home."


def not_the_setups(path):
    return (f"The Builder home holds {path}, which the setup did not make (a folder of your own, or a link to "
            "another place). The setup installs only into folders of its own: move it out of the home, then run "
            "the setup again.")


# ---- the setup list ---------------------------------------------------------

LOOKING = "Looking for the latest Velmorin Builder..."
STARTING = "Starting the Velmorin Builder..."


def unreachable(host):
    return f"Could not reach {host} to get the Velmorin Builder. Check your internet connection and try again."


# The test build's release server out of reach, and the closed port of OFFLINE.
UNREACHABLE = unreachable(HOST)
OFFLINE_UNREACHABLE = unreachable(urlsplit(OFFLINE["VELMORIN_SETUP_LIST"]).hostname)

LIST_FAILING = ("The download server is failing right now (an error 500 or above, tried 8 times over 3 minutes). "
                "This is on the server's side: try again in a few minutes, or later today.")
NO_SETUP_FILES = ("The latest Velmorin release has no setup files yet. Download VelmorinBuilder.zip from the "
                  "releases page for now: " + RELEASES_PAGE)
REFUSED_401 = ("The download server refused the setup list (HTTP 401). Try again later, or download "
               "VelmorinBuilder.zip from the releases page: " + RELEASES_PAGE)
UNREADABLE = "The release's setup list could not be read. Try again later."
BAD_NAME = "The release's setup list has a name this setup does not accept. Try again later."
OTHER_TAG = ("The server answered with the setup list of 1.1, not 1.0 (its download links can lag right after "
             "a release). Try the update again in a few minutes.")
NOT_SIGNED = ("The release's setup list is not signed by the Velmorin Builder's publisher, so this setup does not "
              "use it. Nothing was changed.")


def list_retry_wait(status, seconds):
    return f"The download server didn't answer ({status}). Trying again in {seconds} s..."


def list_busy(minutes):
    return f"The download server is busy and asked the setup to come back in {minutes} minutes. Try again then."


def older_list(offered, offered_at, installed, installed_at):
    return (f"The download server offered the setup list of {offered}, signed {offered_at}, which is older than "
            f"that of the installed version {installed}, signed {installed_at}: an old release may have been "
            f"served again, so this setup does not use it. Nothing was changed. To install {offered} anyway, run "
            f"the setup with --tag {offered}.")


# What Wine 8.0's WinHTTP gives for every certificate it refuses (it folds
# the check into ERROR_WINHTTP_SECURE_CHANNEL_ERROR), so the reason the
# message names under Wine.
SECURE_CHANNEL = "the secure channel could not be set up"


def untrusted(host, reason):
    return (f"The secure connection to {host} could not be checked: {reason}. A network that asks you to sign in "
            "first (in a hotel, an airport, a school) shows its own page instead: open a web browser, sign in, "
            "then run the setup again. A proxy or security program that inspects secure connections, or a wrong "
            "date and time on this computer, causes this too.")


# ---- the parts --------------------------------------------------------------

def downloading(k, n, mb=0):
    return f"Downloading part {k} of {n} ({mb} MB)..."


def downloading_here(k, n, mb, here_mb):
    """The status line of a download that goes on from bytes already here."""
    return f"Downloading part {k} of {n} ({mb} MB, {here_mb} MB already here)..."


def unpacking(k, n):
    return f"Unpacking part {k} of {n}..."


def kept(k, n):
    return f"Part {k} of {n} unchanged: kept from the installed version"


def retry_wait(k, n, status, seconds):
    return f"Part {k} of {n}: the download server didn't answer ({status}). Trying again in {seconds} s..."


def download_failed(k, n):
    return f"Downloading part {k} of {n} failed. Check your connection and free space, then try again."


def server_failing(k, n):
    return (f"Downloading part {k} of {n} failed: the download server is failing right now (tried 8 times over "
            f"3 minutes). This is on the server's side. The parts already downloaded are kept: run "
            f"VelmorinBuilder.exe again in a few minutes and it carries on from here.")


def part_busy(k, n, minutes):
    return (f"Downloading part {k} of {n} paused: the download server is busy and asked the setup to come back in "
            f"{minutes} minutes. The parts already downloaded are kept: run the setup again then, and it carries "
            "on from here.")


def checksum_differs(k, n):
    return f"Part {k} of {n} did not download correctly (its checksum differs). Try again."


def part_messages(n):
    """Every message with which a run of n parts may end because of its
    downloads."""
    out = set()
    for k in range(1, n + 1):
        out |= {checksum_differs(k, n), download_failed(k, n), server_failing(k, n)}
    return out


# ---- tar --------------------------------------------------------------------

TAR_LABEL = "Tar stderr excerpt (up to 511 bytes captured)"


def tar_failure(k, n, archive, dest, excerpt, code=1):
    return (f"Unpacking part {k} of {n} failed: Windows' tar.exe exited with code {code}.\nArchive: {archive}\n"
            f"Destination: {dest}\n{TAR_LABEL}:\n{excerpt}")


# What bsdtar (libarchive 3.6, built for Windows) writes of an entry whose name
# holds a ".." piece, and at its end when it skipped an entry; its exit code is then 1.
def tar_refusal(entry):
    return f"{entry}: Path contains '..': Unknown error\r\ntar.exe: Error exit delayed from previous errors.\r\n"


# ---- a full drive -----------------------------------------------------------

# The two messages of a run that a full drive stops: a write that the drive
# refused (folder: downloads or the staging folder), and a part that cannot
# fit there (before its download, or before its files are unpacked).
def drive_full(folder, free_mb, k, n):
    return (f"The drive of {folder} is full ({free_mb} MB free): part {k} of {n} could not be written there. "
            "Free some space on that drive, then run the setup again.")


def no_room(k, n, folder, need_mb, free_mb):
    return (f"Not enough free space for part {k} of {n} in {folder}: it needs {need_mb} MB and {free_mb} MB are "
            "free. Free some space on that drive, then run the setup again.")


def space_message(home_win, tag, n):
    """A pattern of the messages of a run that a full drive stopped, for any
    part of n, in the home's downloads or the tag's staging folder; and the
    one of a version's records that could not be written (in versions or
    the version's folder)."""
    # tar's failure names the part's own folder, which may lie deeper in
    # staging.
    folder = (f"(?:{re.escape(home_win + chr(92) + 'downloads')}"
              f"|{re.escape(home_win + chr(92) + 'versions' + chr(92) + tag + '.part')}(?:\\\\[^\\\\:]+)*)")
    records = "(?:" + "|".join(re.escape(f) for f in (home_win + "\\versions", home_win + "\\versions\\" + tag)) + ")"
    part = f"part [1-{n}] of {n}"
    tail = re.escape(" Free some space on that drive, then run the setup again.")
    return re.compile(rf"The drive of {folder} is full \(\d+ MB free\): {part} could not be written there\.{tail}"
                      rf"|Not enough free space for {part} in {folder}: it needs \d+ MB and \d+ MB are free\.{tail}"
                      rf"|The drive of {records} is full \(\d+ MB free\): the setup could not finish writing "
                      rf"there\.{tail}")


# ---- games ------------------------------------------------------------------

GAME_MISSING = ("The game (bin\\velmorin.exe) is missing from this folder. Build it again with the Velmorin "
                "Builder.")
NO_GAME = "No built game to start. Build it first (the game folder needs bin\\velmorin.exe)."


# ---- a proxy's sign-in --------------------------------------------------------

def proxy_asks(proxy):
    """The credential dialog's text."""
    return (f"The proxy {proxy} asks who you are before the setup may download the Velmorin Builder. Sign in with "
            "the user name and password of your school's or office's network.")


def proxy_refused(proxy):
    return (f"The proxy {proxy} refused the sign-in. Check the user name and password of your school's or office's "
            "network (or ask its administrator), then run the setup again and sign in.")


def proxy_refused_remembered(proxy):
    return (f"The proxy {proxy} refused the remembered sign-in. Run the setup once in window mode (without --cli) "
            "to sign in again, or ask your network's administrator.")


def proxy_none_remembered(proxy):
    return (f"The proxy {proxy} asks who you are, and no sign-in for it is remembered on this computer. Run the "
            "setup once in window mode (without --cli) and sign in there with \"Remember my credentials\" ticked; "
            "later runs use that sign-in.")


def proxy_sign_in_name(proxy):
    """The name the Credential Manager keeps the sign-in under."""
    return f"VelmorinBuilder-Setup proxy {proxy}"
