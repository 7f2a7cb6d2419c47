#pragma once
// The key reset: after a change of server, user name or auth token, or when a
// key can no longer be used, the key material goes and the saved configuration
// and the log files stay. Runs on the main loop's thread; no locks.

#include <string_view>

#include "daemon/src/keys/key.h"

namespace wendral::mainloop {

// Deletes, in the key directory (utils_unix::key_dir), what the key store and
// the peer key cache write: files and links named "zoltnet_*" or ending in
// ".pqkey.pub", ".hs_certkey.pub", ".certkey.pub" or ".lastkeyupdate" (and
// their leftover temporary files); in each real subdirectory (a peer key
// cache) the same, then the subdirectory itself once it is empty. Links are
// removed, never followed; "config.json", files whose names begin with
// "quillfern-wendral.log" and everything else stay. A key directory that is
// "/" or the home directory is refused. The first failure ends the deletion;
// the outcome shows only in the log (target "quillfern_libwendral::mainloop").
void delete_key_files(const key::Host& host = key::Host::system());

// Whether delete_key_files would remove an entry of this name.
[[nodiscard]] bool is_key_material_name(std::string_view name);

// Whether dir is "/" or the home directory ($HOME or the user database's),
// after resolving links and relative parts.
[[nodiscard]] bool is_protected_dir(std::string_view dir, const key::Host& host);

}  // namespace wendral::mainloop
