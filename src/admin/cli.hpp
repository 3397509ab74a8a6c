#pragma once

// The administrative sub-commands of the binary: `kovra-bot init-db | import | export | forget`,
// `--help` and `--version`. main() hands its arguments here whenever there are any.

namespace admin {

/// Runs the sub-command named by argv[1]; returns the exit status (0 success, 1 failure,
/// 2 usage error).
int Main(int argc, char** argv);

}  // namespace admin
