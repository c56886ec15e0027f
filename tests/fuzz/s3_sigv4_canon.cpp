// The signer's query and header canonicalisation. The input is split at the first NUL: the
// query text, then header lines "name:value" separated by "\n".
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "s3/s3.h"
#include "s3/s3_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t z = in.find('\0');
  std::string query = in.substr(0, z);
  // Without a NUL the whole input is the query and rest is empty.
  std::string rest = z == std::string::npos ? "" : in.substr(z + 1);
  static char out[16384];
  qm::s3::abuf q{out, sizeof out};
  out[0] = 0;
  if (qm::s3::canonical_query(query.c_str(), q, nullptr) && q.len >= sizeof out) __builtin_trap();
  std::vector<std::string> names, values;
  size_t pos = 0;
  // The bound includes rest.size(), so an empty rest still gives one empty header and values[0]
  // below exists. A text ending in a newline likewise gives a last empty line: "a:1\n" yields the
  // names "a" and "".
  while (pos <= rest.size() && names.size() < 40) {
    size_t nl = rest.find('\n', pos);
    std::string line = rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t colon = line.find(':');
    // With no colon, find returns npos and the whole line becomes the name, with an empty value.
    names.push_back(line.substr(0, colon));
    values.push_back(colon == std::string::npos ? "" : line.substr(colon + 1));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  names.push_back("host");
  values.push_back("h");
  names.push_back("x-amz-date");
  values.push_back("20261216T091500Z");
  std::vector<qm_sigv4_header> h;
  // h borrows pointers into names and values, so neither vector may change from here until the
  // last use of h.
  for (size_t i = 0; i < names.size(); i++) h.push_back({names[i].c_str(), values[i].c_str()});
  static char lines[16384], list[4096];
  qm::s3::abuf l{lines, sizeof lines}, s{list, sizeof list};
  lines[0] = list[0] = 0;
  qm::s3::canonical_headers(h.data(), h.size(), "20261216T091500Z", l, s);
  char v[2048];
  qm::s3::canon_value(values[0].c_str(), v, sizeof v);
  return 0;
}
