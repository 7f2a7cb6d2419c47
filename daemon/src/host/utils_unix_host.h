#pragma once
// Host-facing helpers of the daemon: the per-thread signal mask and the
// systemd-resolved drop-in that puts the mesh's DNS search domain on the host.

#include <filesystem>
#include <string_view>

#include "daemon/src/exception.h"

namespace wendral::utils_unix {

inline constexpr std::string_view kLogTarget = "quillfern_libwendral::utils_unix";

// Blocks (true) or unblocks (false) the signals of the calling thread only;
// threads started from it afterwards inherit the mask. SIGSEGV, SIGBUS, SIGFPE
// and SIGILL are left alone: the kernel raises them for a fault in this very
// thread, and blocking them would only turn the crash report into a silent kill.
void set_signals_blocked(bool block);

// Where systemd-resolved keeps its settings. Tests point these into a TempDir.
struct ResolvedPaths {
  // Its presence says the host runs systemd-resolved.
  std::filesystem::path resolved_conf = "/etc/systemd/resolved.conf";
  std::filesystem::path drop_in_dir = "/etc/systemd/resolved.conf.d";
};

inline constexpr std::string_view kDropInName = "10-wendraldomains.conf";

// Installs the drop-in with the domain part of `fqdn` (everything after its
// first ".") as the search domain and restarts systemd-resolved. Nothing is done
// when the host has no systemd-resolved or the drop-in already exists. A domain
// that is not a valid DNS name (see host_names.h) is not written (InvalidValue).
// Called by the VPN bring-up on the VPN start thread.
[[nodiscard]] ExResult<void> apply_dns_search_suffix(std::string_view fqdn,
                                                     const ResolvedPaths& paths = {});

// Removes the drop-in (and its directory when that becomes empty) and restarts
// systemd-resolved; does nothing when there is no drop-in.
[[nodiscard]] ExResult<void> remove_dns_search_suffix(const ResolvedPaths& paths = {});

}  // namespace wendral::utils_unix
