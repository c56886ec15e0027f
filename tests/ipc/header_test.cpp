/*
 * Checks the fixed 28-byte IPC header by encoding a struct, then either comparing the raw bytes or
 * decoding them again. The cases separate two kinds of refusal: values out of range still fill the
 * output struct, while a wrong magic leaves it alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ipc/ipc.h"

namespace {

TEST(IpcHeader, RoundTripKeepsEveryFieldBigEndian) {
  qm_ipc_header h{1, 6, 65536, 0x0102030405060708ull, 0xA1B2C3D4u, 0xDEADBEEFu};
  uint8_t raw[QM_IPC_HEADER_BYTES];
  qm_ipc_encode_header(raw, &h);
  // The magic is followed by big-endian fields: 65536 is 0x00010000, so length appears as 0, 1, 0,
  // 0. Distinct bytes in id, deadline and status expose a swapped order.
  const uint8_t want[QM_IPC_HEADER_BYTES] = {'Q', 'M', 'I', '1', 0, 1, 0, 6, 0, 1, 0, 0,
                                             1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4,
                                             0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(memcmp(raw, want, sizeof raw), 0);
  qm_ipc_header back{};
  ASSERT_TRUE(qm_ipc_decode_header(raw, &back));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.type, 6);
  EXPECT_EQ(back.length, 65536u);
  EXPECT_EQ(back.request_id, 0x0102030405060708ull);
  EXPECT_EQ(back.deadline_ms, 0xA1B2C3D4u);
  EXPECT_EQ(back.status, 0xDEADBEEFu);
}

TEST(IpcHeader, ValidityTable) {
  struct Case {
    const char* name;
    uint16_t version, type;
    uint32_t length;
    bool valid;
  } cases[] = {
      {"request", 1, 1, 0, true},          {"error type", 1, 6, 0, true},
      {"largest payload", 1, 2, 65536, true}, {"version 2", 2, 1, 0, false},
      {"version 0", 0, 1, 0, false},       {"type 0", 1, 0, 0, false},
      {"type 7", 1, 7, 0, false},          {"length 65537", 1, 1, 65537, false},
  };
  for (const Case& c : cases) {
    qm_ipc_header h{c.version, c.type, c.length, 9, 0, 0};
    uint8_t raw[QM_IPC_HEADER_BYTES];
    // The encoder writes refused values too, such as version 2, so the verdict below comes from
    // the decoder alone.
    qm_ipc_encode_header(raw, &h);
    qm_ipc_header back{};
    EXPECT_EQ(qm_ipc_decode_header(raw, &back), c.valid) << c.name;
    // Fields are filled even when the header is refused for its values.
    EXPECT_EQ(back.length, c.length) << c.name;
  }
}

TEST(IpcHeader, WrongMagicLeavesHeaderUntouched) {
  qm_ipc_header h{1, 1, 4, 7, 0, 0};
  uint8_t raw[QM_IPC_HEADER_BYTES];
  qm_ipc_encode_header(raw, &h);
  // Index 3 is the '1' that ends the magic.
  raw[3] = '2';
  qm_ipc_header back{9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(qm_ipc_decode_header(raw, &back));
  EXPECT_EQ(back.version, 9);
  EXPECT_EQ(back.type, 9);
  EXPECT_EQ(back.length, 9u);
  EXPECT_EQ(back.request_id, 9u);
  EXPECT_EQ(back.deadline_ms, 9u);
  EXPECT_EQ(back.status, 9u);
}

}  // namespace
