// The hand-off registry, its link checks and keys.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "handoff/handoff.h"

namespace {

// Follows a hand-off request from its payload bytes to a job in the registry and back as a short
// reply. Some tests call the link checks, the key function or the parsers directly; the others
// work on a registry, mostly through a rig whose start hooks write down what they are asked to
// start. A new link takes a slot and a number and goes to a hook, while a known link gets its old
// number back. Numbers, slots and known links carry over between requests, so the steps inside a
// test depend on their order and separate scenarios use separate rigs.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// Links built here share one info hash whatever `extra` holds, so the registry treats them as the
// same job. `extra` has to begin with "&" to count as a further parameter.
std::string magnet(const std::string& extra = "") { return "magnet:?xt=urn:btih:" + kHash + extra; }

// Each URL goes through both checks, and no row passes as a torrent without passing as a download.
// The torrent check looks at the path alone, in either letter case: "/a.TORRENT" counts although
// "?x=1" follows. It also wants a name before the suffix, so "/x.torrent" (10 bytes) passes and
// "/.torrent" (9 bytes) does not.
TEST(HandoffUrl, CheckTable) {
  struct Case {
    std::string url;
    bool download, torrent;
  } cases[] = {
      {"https://host/report.pdf", true, false},
      {"http://host/dir/file", true, false},
      {"https://host/file#part", true, false},
      {"https://host/dir/", false, false},  // empty last segment
      {"https://host", false, false},       // no path
      {"https://host?x", false, false},
      {"https://host#x/y", false, false},
      {"https://user@host/f", false, false},
      {"https:///f", false, false},          // empty authority
      {"http://ho st/f", false, false},
      {"HTTPS://host/f", false, false},
      {"ftp://host/f", false, false},
      {"http://", false, false},
      {"https://", false, false},
      {"https://host/a\\b", false, false},
      {"https://host/a\x7f", false, false},
      {"https://host/a\x80", false, false},
      {"https://host/a\tb", false, false},
      {"https://host/a.TORRENT?x=1", true, true},
      {"https://host/x.torrent", true, true},  // path of exactly 10 bytes
      {"https://host/.torrent", true, false},  // path of 9 bytes
      {"https://host/a.torrent/", false, false},
      {"https://h/" + std::string(8182, 'a'), true, false},   // 8,192 bytes
      {"https://h/" + std::string(8183, 'a'), false, false},  // 8,193 bytes
  };
  for (const Case& c : cases) {
    // Two rows are over 8,000 bytes long, so only the start of the URL goes into the failure
    // message.
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(qm_handoff_download_url_ok(c.url.c_str()), c.download);
    EXPECT_EQ(qm_handoff_torrent_url_ok(c.url.c_str()), c.torrent);
  }
  // A value that none of the calls should produce, so the check on `start` shows that it was
  // really written.
  size_t start = 99;
  EXPECT_EQ(url_shape("https://host/a/b?q#f", &start), 16u);
  EXPECT_EQ(start, 12u);
  // An empty last segment still has a shape here (all 9 bytes); it is the download check that
  // refuses such a URL.
  EXPECT_EQ(url_shape("http://h/", &start), 9u);
  EXPECT_EQ(url_shape(nullptr, &start), 0u);
}

TEST(HandoffUrl, KeyVectors) {
  // Computed independently from the key's definition (three FNV-1a hashes, mixed).
  uint8_t key[20];
  url_key("", key);
  EXPECT_EQ(qmtest::hex_lower(key, 20), "55f5f4977e4650a9633248c811fff7e91d50452e");
  // The hashed text is the word "download", a newline and the URL. With the kind of job inside the
  // text, one URL can have a download key and a different torrent key.
  url_key("download\nhttps://host/report.pdf", key);
  EXPECT_EQ(qmtest::hex_lower(key, 20), "3274fd9ce065cec5f4943500540638ac505df637");
}

// A registry with start hooks that record what they were asked to start.
struct Rig {
  qm_handoff_registry reg{};
  struct Start {
    bool http;
    uint32_t id;
    std::string text;
  };
  // Successful starts only, in the order the hooks were called; a start refused through `fail`
  // leaves no record.
  std::vector<Start> starts;
  bool fail = false;

  // The registry knows only a plain function and a context pointer, so each hook casts the pointer
  // back to its rig and adds which of the two hooks was called.
  static bool start_torrent(void* ctx, uint32_t id, const char* text) {
    return static_cast<Rig*>(ctx)->record(false, id, text);
  }
  static bool start_http(void* ctx, uint32_t id, const char* text) {
    return static_cast<Rig*>(ctx)->record(true, id, text);
  }
  bool record(bool http, uint32_t id, const char* text) {
    if (fail) return false;
    starts.push_back({http, id, text});
    return true;
  }
  explicit Rig(uint64_t max_running = 8, bool http = true) {
    // The registry keeps the address of this rig as the hooks' context, so a rig must stay where
    // it was built and not be copied or moved.
    qm_handoff_controller_init(&reg, max_running, start_torrent, this);
    // Has to come after the init call, which sets this hook to null. Left null, downloads are
    // answered with "err unsupported" while torrents still work.
    if (http) reg.start_http = start_http;
  }
  std::string ask(const std::string& payload, size_t reply_size = QM_HANDOFF_REPLY_BYTES) {
    // The extra byte keeps the vector from being empty, so there is a real buffer to point to even
    // when `reply_size` is 0.
    std::vector<char> reply(reply_size + 1, '#');
    // The payload goes in with its size and not as a C string, so a zero byte inside it reaches
    // the handler and can be refused there.
    size_t n = qm_handoff_handle(&reg, reinterpret_cast<const uint8_t*>(payload.data()),
                                 payload.size(), reply.data(), reply_size);
    // A reply must be shorter than the buffer, which leaves room for the terminating zero; 0 means
    // that there is no reply at all.
    EXPECT_TRUE(n == 0 || n < reply_size);
    return n ? std::string(reply.data(), n) : "<none>";
  }
  std::string download(const std::string& url) { return ask("download.add\n" + url); }
  std::string torrent(const std::string& text) { return ask("torrent.add\n" + text); }
};

TEST(HandoffRegistry, RepliesTable) {
  struct Step {
    std::string payload, reply;
  };
  // The steps of a case run against one registry, so later replies depend on earlier ones. Refused
  // requests use up no number: in the first case seven errors come before "ok 1 started". A URL of
  // 8,193 bytes is a bad request, not an invalid URL, so its length is judged before its form.
  struct Case {
    const char* name;
    // With a limit of 2 the third new link is answered "err busy", yet a link already known still
    // gets "duplicate", because the lookup comes before the limit.
    uint64_t max_running;
    bool http;
    std::vector<Step> steps;
  } cases[] = {
      {"empty and malformed requests", 8, true,
       {{"download.add\n", "err bad_request"},
        {"torrent.add\n", "err bad_request"},
        {"", "err bad_request"},
        {"download.add", "err bad_request"},
        {"jobs.list\n-", "err bad_request"},
        {"download.add\nhttps://h/f" + std::string(1, '\0') + "x", "err bad_request"},
        {"download.add\nhttps://h/" + std::string(8183, 'a'), "err bad_request"},
        {"download.add\nhttps://h/" + std::string(8182, 'a'), "ok 1 started"}}},
      {"same URL twice", 8, true,
       {{"download.add\nhttps://host/report.pdf", "ok 1 started"},
        {"download.add\nhttps://host/report.pdf", "ok 1 duplicate"}}},
      {"a .torrent link as download and as torrent are two jobs", 8, true,
       {{"download.add\nhttps://host/a.torrent", "ok 1 started"},
        {"torrent.add\nhttps://host/a.torrent", "ok 2 started"},
        {"torrent.add\nhttps://host/a.torrent", "ok 2 duplicate"}}},
      {"one info hash with other trackers or names", 8, true,
       {{"torrent.add\n" + magnet("&dn=first"), "ok 1 started"},
        {"torrent.add\n" + magnet("&tr=http%3A%2F%2Ft.example%2Fannounce&dn=second"), "ok 1 duplicate"},
        {"torrent.add\nmagnet:?xt=urn:btih:" + std::string(40, 'f'), "ok 2 started"}}},
      {"running limit, known links still answered", 2, true,
       {{"download.add\nhttps://h/1", "ok 1 started"},
        {"download.add\nhttps://h/2", "ok 2 started"},
        {"download.add\nhttps://h/3", "err busy"},
        {"download.add\nhttps://h/1", "ok 1 duplicate"}}},
      {"no download hook", 8, false,
       {{"download.add\nhttps://h/1", "err unsupported"},
        {"torrent.add\n" + magnet(), "ok 1 started"}}},
      {"bad links", 8, true,
       {{"download.add\nhttps://host/dir/", "err invalid_url"},
        {"download.add\nmagnet:?xt=urn:btih:" + kHash, "err invalid_url"},
        {"torrent.add\nhttps://host/file.zip", "err invalid_url"},
        {"torrent.add\nmagnet:?xt=urn:btmh:1114aabbccdd", "err unsupported_magnet"},
        {"torrent.add\nmagnet:?dn=nothing", "err invalid_magnet"},
        {"torrent.add\nmagnet:?xt=urn:btih:zz", "err invalid_magnet"},
        {"torrent.add\nHTTPS://host/a.torrent", "err invalid_magnet"},
        {"torrent.add\n/home/user/a.torrent", "err invalid_magnet"}}},
      // The job list cannot hold raw control bytes, wherever they stand; a display name with
      // a raw space or UTF-8 is a magnet link as the parser takes it.
      {"raw control bytes refused, raw space and UTF-8 kept", 8, true,
       {{"torrent.add\n" + magnet("&x=a\tb"), "err invalid_magnet"},
        {"torrent.add\n" + magnet("&x=\nQMJ1\t9\th\tr\tevil\thttps://h/e"), "err invalid_magnet"},
        {"torrent.add\n" + magnet("&x=a\x7f"), "err invalid_magnet"},
        {"torrent.add\n" + magnet("&dn=My Movie"), "ok 1 started"},
        {"torrent.add\n" + magnet("&dn=Caf\xc3\xa9"), "ok 1 duplicate"},
        {"torrent.add\n" + magnet("&x=a b&x=a%09b"), "ok 1 duplicate"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case, so numbering starts at 1 again and no link is known yet.
    Rig rig(c.max_running, c.http);
    for (const Step& s : c.steps) EXPECT_EQ(rig.ask(s.payload), s.reply) << s.payload.substr(0, 60);
  }
}

TEST(HandoffRegistry, RawControlBytesPassTheBareParser) {
  // The fault the extra rule mends: the parser ignores unknown parameters whatever they hold.
  static qm_magnet m;
  std::string text = magnet("&x=\nQMJ1\t9");
  EXPECT_EQ(qm_magnet_parse(text.c_str(), &m), QM_MAGNET_OK);
  // The newline and tab sit in the parameter "x", which the bare parser skips over. The same link
  // without that parameter passes below, so the refusal comes from those bytes alone.
  EXPECT_EQ(qm_handoff_magnet_parse(text.c_str(), &m), QM_MAGNET_INVALID);
  EXPECT_EQ(qm_handoff_magnet_parse(magnet().c_str(), &m), QM_MAGNET_OK);
}

TEST(HandoffRegistry, HooksGetNumberAndText) {
  Rig rig;
  EXPECT_EQ(rig.download("https://h/a"), "ok 1 started");
  EXPECT_EQ(rig.torrent(magnet()), "ok 2 started");
  // Stops the test here if a hook was not called, since the lines below index both records.
  ASSERT_EQ(rig.starts.size(), 2u);
  EXPECT_TRUE(rig.starts[0].http);
  EXPECT_EQ(rig.starts[0].id, 1u);
  // The hook gets the link alone, without the "download.add" line in front of it.
  EXPECT_EQ(rig.starts[0].text, "https://h/a");
  EXPECT_FALSE(rig.starts[1].http);
  EXPECT_EQ(rig.starts[1].text, magnet());
  EXPECT_EQ(rig.reg.count, 2u);
  EXPECT_EQ(qm_handoff_running(&rig.reg), 2u);
}

TEST(HandoffRegistry, FailedStartChangesNothing) {
  Rig rig;
  EXPECT_EQ(rig.download("https://h/a"), "ok 1 started");
  rig.fail = true;
  // The hook refuses, so the entry is not counted and number 2 is not spent. The link's key is not
  // kept either: the second try below is "started", not "duplicate".
  EXPECT_EQ(rig.download("https://h/b"), "err start_failed");
  EXPECT_EQ(rig.reg.count, 1u);
  EXPECT_EQ(rig.reg.next_id, 2u);
  rig.fail = false;
  EXPECT_EQ(rig.download("https://h/b"), "ok 2 started");
}

TEST(HandoffRegistry, ReplyThatDoesNotFitGivesZero) {
  Rig rig;
  EXPECT_EQ(rig.ask("download.add\nhttps://h/a", 12), "<none>");  // "ok 1 started" needs 13
  // The first request started the job although its reply was lost. That shows here: "ok 1 started"
  // would fit into 14 bytes, but the answer is now "ok 1 duplicate", 14 characters plus the
  // terminating zero, which needs 15.
  EXPECT_EQ(rig.ask("download.add\nhttps://h/a", 14), "<none>");
  EXPECT_EQ(rig.ask("download.add\nhttps://h/a", 15), "ok 1 duplicate");
  EXPECT_EQ(rig.ask("download.add\nhttps://h/a", 0), "<none>");
}

TEST(HandoffRegistry, FullTableAndReuse) {
  // The running limit lies above the 32 slots of the table, so it is the table that runs out
  // first.
  Rig rig(64);
  for (int i = 1; i <= 32; ++i)
    ASSERT_EQ(rig.download("https://h/" + std::to_string(i)), "ok " + std::to_string(i) + " started");
  qm_handoff_job_pause(&rig.reg, 3);
  EXPECT_EQ(rig.download("https://h/new"), "err busy");  // 32 running or paused, limit 64

  // An entry that ended well answers "duplicate" until its slot is needed.
  qm_handoff_job_done(&rig.reg, 5, true);
  EXPECT_EQ(rig.download("https://h/5"), "ok 5 duplicate");
  // The link refused above was not remembered, so it starts as a new one. It takes the slot of job
  // 5, which is entry 4 because the slots were filled in order from 0.
  EXPECT_EQ(rig.download("https://h/new"), "ok 33 started");
  EXPECT_EQ(rig.reg.entries[4].id, 33u);
  EXPECT_EQ(rig.download("https://h/5"), "err busy");  // its key was given up

  // A failed entry is freed: its link starts again under a new number, in the hole.
  qm_handoff_job_done(&rig.reg, 7, false);
  EXPECT_EQ(rig.download("https://h/7"), "ok 34 started");
  EXPECT_EQ(rig.reg.entries[6].id, 34u);
  // Jobs 33 and 34 moved into used slots, so the count stays where the first 32 jobs left it.
  EXPECT_EQ(rig.reg.count, 32u);
}

TEST(HandoffRegistry, NumbersNeverCollide) {
  {
    Rig rig;
    ASSERT_TRUE(qm_handoff_job_restore(&rig.reg, 1, true, "https://h/one"));
    ASSERT_TRUE(qm_handoff_job_restore(&rig.reg, 4294967295u, true, "https://h/last"));
    // The number after 4294967295 wraps to 1, not to 0, which marks a free entry. Job 1 is still
    // held, so the next new job skips it and becomes 2.
    EXPECT_EQ(rig.reg.next_id, 1u);
    EXPECT_EQ(rig.download("https://h/new"), "ok 2 started");
    EXPECT_EQ(rig.reg.next_id, 3u);
  }
  {
    Rig rig;
    rig.reg.next_id = 4294967295u;
    EXPECT_EQ(rig.download("https://h/a"), "ok 4294967295 started");
    EXPECT_EQ(rig.reg.next_id, 1u);
    EXPECT_EQ(rig.download("https://h/b"), "ok 1 started");
    // Wrapped onto numbers still held: each one is skipped.
    rig.reg.next_id = 4294967295u;
    // 4294967295 and 1 belong to the two jobs above, so the search goes past both, and past 0, and
    // ends at 2.
    EXPECT_EQ(rig.download("https://h/c"), "ok 2 started");
  }
}

TEST(HandoffRegistry, RestorePauseResumeDone) {
  // The limit of 2 applies to running jobs only: four paused jobs are restored below without
  // reaching it.
  Rig rig(2);
  qm_handoff_registry& r = rig.reg;
  EXPECT_FALSE(qm_handoff_job_resume(&r, 1));  // empty registry
  // Number 0 is refused because it stands for an empty slot. The refusals that follow each break
  // one rule: no text, text over 8,192 bytes, a link that does not fit the kind of job, or a raw
  // control byte.
  EXPECT_FALSE(qm_handoff_job_restore(&r, 0, true, "https://h/a"));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 1, true, nullptr));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 1, true, ("https://h/" + std::string(8183, 'a')).c_str()));
  EXPECT_TRUE(qm_handoff_job_restore(&r, 1, true, ("https://h/" + std::string(8182, 'a')).c_str()));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 2, true, "https://h/dir/"));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 2, false, "https://h/file.zip"));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 2, false, "magnet:?dn=x"));
  EXPECT_FALSE(qm_handoff_job_restore(&r, 2, false, magnet("&x=\tinjected").c_str()));
  EXPECT_TRUE(qm_handoff_job_restore(&r, 7, false, magnet().c_str()));
  // A restored number pushes the counter past itself, so that a later new job cannot be given 7
  // again.
  EXPECT_EQ(r.next_id, 8u);
  EXPECT_TRUE(qm_handoff_job_restore(&r, 3, false, "https://h/x.torrent"));
  EXPECT_EQ(r.next_id, 8u);  // a lower number leaves it
  EXPECT_FALSE(qm_handoff_job_restore(&r, 7, true, "https://h/other"));    // known number
  EXPECT_FALSE(qm_handoff_job_restore(&r, 9, false, magnet("&dn=y").c_str()));  // known key
  EXPECT_TRUE(qm_handoff_job_restore(&r, 9, true, "https://h/x.torrent"));  // download key differs
  EXPECT_EQ(r.count, 4u);
  for (uint64_t i = 0; i < r.count; ++i) {
    EXPECT_EQ(r.entries[i].paused, 1);
    EXPECT_EQ(r.entries[i].running, 0);
  }

  EXPECT_FALSE(qm_handoff_job_resume(&r, 0));
  EXPECT_FALSE(qm_handoff_job_resume(&r, 42));  // unknown
  EXPECT_TRUE(qm_handoff_job_resume(&r, 7));
  EXPECT_FALSE(qm_handoff_job_resume(&r, 7));   // running
  EXPECT_TRUE(qm_handoff_job_resume(&r, 3));
  EXPECT_FALSE(qm_handoff_job_resume(&r, 1));   // paused, but the limit of 2 is reached
  // Pausing gives back one of the two running places, which is what lets job 1 resume two lines
  // further on.
  qm_handoff_job_pause(&r, 3);
  EXPECT_EQ(qm_handoff_running(&r), 1u);
  EXPECT_TRUE(qm_handoff_job_resume(&r, 1));
  // Free entries carry number 0 too, so ending "job 0" must not match one of them; both running
  // jobs go on.
  qm_handoff_job_done(&r, 0, false);  // nothing
  EXPECT_EQ(qm_handoff_running(&r), 2u);
  qm_handoff_job_done(&r, 1, false);
  // A job that failed gives its slot up at once, while job 7, which ended well, keeps its number
  // in entry 1.
  EXPECT_EQ(r.entries[0].id, 0u);
  qm_handoff_job_done(&r, 7, true);
  EXPECT_EQ(r.entries[1].id, 7u);
  EXPECT_EQ(qm_handoff_running(&r), 0u);

  // A table of 32 counted entries takes no more.
  Rig full(64);
  for (uint32_t i = 1; i <= 32; ++i)
    ASSERT_TRUE(qm_handoff_job_restore(&full.reg, i, true, ("https://h/" + std::to_string(i)).c_str()));
  // All 32 entries are paused and both number and link are new, so the full table is the only
  // reason to refuse.
  EXPECT_FALSE(qm_handoff_job_restore(&full.reg, 33, true, "https://h/33"));
}

TEST(HandoffRegistry, InitAndStateWords) {
  qm_handoff_registry r;
  // Fills the registry with junk first, so that a field the init call fails to set cannot pass by
  // being zero already.
  memset(&r, 0xAB, sizeof r);
  qm_handoff_controller_init(&r, 0, nullptr, nullptr);
  // A limit of 0 would let no job run at all; it is raised to 1.
  EXPECT_EQ(r.max_running, 1u);
  EXPECT_EQ(r.next_id, 1u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.start_http, nullptr);
  EXPECT_EQ(r.entries[31].id, 0u);
  const char* words[] = {"running", "pausing", "paused", "queued", "done", "failed", "unknown"};
  // States 0 to 5 have words of their own, and 6, the first number after them, gives "unknown".
  for (uint32_t s = 0; s < 7; ++s) EXPECT_STREQ(qm_job_state_word(s), words[s]);
}

}  // namespace
