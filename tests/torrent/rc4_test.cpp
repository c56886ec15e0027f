/*
 * Checks the RC4 implementation against known keystreams. Each key is decoded from hex and used to
 * initialise a state, which then encrypts a run of zeros in small pieces; 16-byte windows of the
 * result are compared with the expected rows at their offsets.
 */
#include "torrent/mse/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Decodes two digits at a time, skipping spaces between pairs. A single digit left at the end is
// dropped, and text that is not hex makes stoi throw.
std::vector<unsigned char> hex(const std::string& text) {
  std::vector<unsigned char> out;
  for (size_t n = 0; n + 1 < text.size();) {
    if (text[n] == ' ') {
      ++n;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(n, 2), nullptr, 16)));
    n += 2;
  }
  return out;
}

// Sixteen keystream bytes in hex, starting at this byte offset from the beginning of the stream.
struct Row {
  size_t offset;
  const char* bytes;
};
struct Vector {
  const char* key;
  std::vector<Row> rows;
};

// RFC 6229 keystreams (key 0x0102030405 in full, key 0x01020304050607 in part).
const std::vector<Vector> rfc6229 = {
    {"0102030405",
     {{0, "b2396305f03dc027ccc3524a0a1118a8"},    {16, "6982944f18fc82d589c403a47a0d0919"},
      {240, "28cb1132c96ce286421dcaadb8b69eae"},  {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {496, "42b7d0cdd918a8a33dd51781c81f4041"},  {512, "6459844432a7da923cfb3eb4980661f6"},
      {752, "ec10327bde2beefd18f9277680457e22"},  {768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
      {1008, "45129048e6a0ed0b56b490338f078da5"}, {1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
      {1520, "3294f744d8f9790507e70f62e5bbceea"}, {1536, "d8729db41882259bee4f825325f5a130"},
      {2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"}, {2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
      {3056, "f2e30f9bd102ecbf75aaade9bc35c43c"}, {3072, "ec0e11c479dc329dc8da7968fe965681"},
      {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"}}},
    {"01020304050607",
     {{0, "293f02d47f37c9b633f2af5285feb46b"},   {16, "e620f1390d19bd84e2e0fd752031afc1"},
      {240, "914f02531c9218810df60f67e338154c"}, {256, "d0fdb583073ce85ab83917740ec011d5"}}},
};

// Keystreams are produced in odd-sized pieces so that i and j must carry over between calls.
TEST(Rc4, MatchesPublishedKeystreams) {
  for (const Vector& v : rfc6229) {
    SCOPED_TRACE(v.key);
    std::vector<unsigned char> key = hex(v.key);
    qm_rc4_state st;
    qm_rc4_init(&st, key.data(), key.size());
    EXPECT_EQ(st.i, 0);
    EXPECT_EQ(st.j, 0);
    // RC4 XORs the keystream into the data, so zeros turn into the keystream itself. The length
    // covers the last row: 4096 + 16 = 4112.
    std::vector<unsigned char> stream(4112, 0);
    // Pieces of 7 do not line up with the 16-byte rows, and 4112 is 587 * 7 + 3, so min cuts the
    // last piece to 3 bytes and keeps it inside the buffer.
    for (size_t pos = 0; pos < stream.size(); pos += 7)
      qm_rc4_apply(&st, stream.data() + pos, std::min<size_t>(7, stream.size() - pos));
    for (const Row& r : v.rows) {
      std::vector<unsigned char> got(stream.begin() + r.offset, stream.begin() + r.offset + 16);
      EXPECT_EQ(got, hex(r.bytes)) << "offset " << r.offset;
    }
  }
}

}  // namespace
