// `quaymarten upload run|abort` (a resumable multipart upload to S3-compatible storage, and its
// abort) and `upload credentials set|delete` (the S3 keys of a keyring profile).
#pragma once

// Returns the exit code.
int qm_cli_upload(int argc, char** argv);
