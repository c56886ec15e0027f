// Pieces shared by the upload commands' files.
#pragma once

#include <stdio.h>

namespace qm::cli::upload {

enum class Format { text = 0, json = 1, ndjson = 2 };

// The keys are kept in the Secret Service keyring here (the window says the same).
inline constexpr char kKeyringRefused[] = "the keyring refused access";

// Writes `text` as a JSON string: valid UTF-8 passes, any other byte becomes \ufffd, control
// bytes and 0x7F become \u00XX, the double quote and the backslash get a backslash.
void jstr(FILE* stream, const char* text);
// The error line of `word` and `code` ("quaymarten: WORD (TEXT)" in text form) on standard
// error; returns the code.
int fail(bool json, const char* word, int code, const char* text);
// The usage error of the upload commands; returns 2.
int usage(bool json);

// `upload credentials ...`: args are the arguments after "credentials".
int credentials(int argc, char** args, Format fmt);

}  // namespace qm::cli::upload
