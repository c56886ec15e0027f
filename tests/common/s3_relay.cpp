/*
 * Stands between an S3 client and a moto server: a request is logged, matched against the cues,
 * forwarded unless a cue forbids it, and the parsed answer is edited before it goes back. Creation
 * answers fill a map from upload id to relay time, and later listings are rewritten from that map.
 * Test threads and the server thread share the cues, the log, the clock offset and the map under
 * one mutex, which is released while moto is being asked.
 */
#include "common/s3_relay.h"

#include <strings.h>
#include <time.h>

namespace qmtest {

namespace {

// An empty result stands for a missing marker as well as for nothing between the two: with "[" and
// "]", "x[ab]" gives "ab", while "x[ab" gives "".
std::string between(const std::string& s, const std::string& open, const std::string& close,
                    size_t from = 0) {
  size_t a = s.find(open, from);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

HttpReply error_doc(int status, const std::string& code) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
           "</Code><Message>injected</Message></Error>";
  return r;
}

}  // namespace

bool S3Relay::start(uint16_t moto_port) {
  moto_port_ = moto_port;
  return server_.start([this](const HttpRequest& r) { return handle(r); });
}

void S3Relay::advance(int64_t seconds) {
  std::lock_guard<std::mutex> l(mu_);
  offset_ += seconds;
}

int64_t S3Relay::now() {
  std::lock_guard<std::mutex> l(mu_);
  return int64_t(time(nullptr)) + offset_;
}

void S3Relay::cue(const std::string& method, const std::string& query_has, Act act, int count,
                  bool forward, int skip) {
  std::lock_guard<std::mutex> l(mu_);
  cues_.push_back({method, query_has, act, count, forward, skip});
}

void S3Relay::rewrite_completion_etag(const std::string& etag) {
  std::lock_guard<std::mutex> l(mu_);
  completion_etag_ = etag;
}

std::vector<std::string> S3Relay::log() {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

HttpReply S3Relay::handle(const HttpRequest& r) {
  std::unique_lock<std::mutex> l(mu_);
  log_.push_back(r.method + " " + r.target);
  Cue hit{};
  bool cued = false;
  for (auto& c : cues_) {
    if (c.count > 0 && c.method == r.method && r.query().find(c.query_has) != std::string::npos) {
      // A skipped request goes on to the later cues, one of which may still claim it. With skip 1
      // and count 2, the first match passes this cue and the next two are hit.
      if (c.skip > 0) {
        c.skip--;
        continue;
      }
      c.count--;
      hit = c;
      cued = true;
      break;
    }
  }
  // Computed in place, since now() would lock the mutex this thread already holds.
  int64_t clock = int64_t(time(nullptr)) + offset_;
  l.unlock();
  HttpReply rep;
  if (!cued || hit.forward) {
    std::string raw = http_forward(r.raw, moto_port_);
    // Returns ahead of the cue's own answer, so an unreachable moto shows as a 502 even for a cued
    // request.
    if (!http_parse_reply(raw, &rep)) return error_doc(502, "RelayFailed");
    bool creation = r.method == "POST" && r.query() == "uploads";
    bool listing = r.method == "GET" && (r.query().find("&uploads") != std::string::npos ||
                                         r.query().rfind("uploads", 0) == 0);
    bool completion = r.method == "POST" && r.query().rfind("uploadId=", 0) == 0;
    l.lock();
    if (completion && rep.status == 200 && !completion_etag_.empty()) {
      size_t a = rep.body.find("<ETag>"), b = rep.body.find("</ETag>");
      if (a != std::string::npos && b != std::string::npos && a < b) {
        // The 6 steps over the opening tag. The length stays right because http_parse_reply drops
        // one equal to the old body's, and ScriptedHttp counts the new body.
        rep.body = rep.body.substr(0, a + 6) + completion_etag_ + rep.body.substr(b);
        // Cleared only after use, so a failed completion leaves the text for the next one.
        completion_etag_.clear();
      }
    }
    if (creation && rep.status == 200) {
      std::string id = between(rep.body, "<UploadId>", "</UploadId>");
      if (!id.empty()) initiated_[id] = clock;
    }
    if (listing && rep.status == 200) {
      // Each upload's Initiated becomes the relay's time of its creation.
      std::string out;
      size_t pos = 0;
      while (true) {
        size_t a = rep.body.find("<Upload>", pos);
        if (a == std::string::npos) break;
        size_t b = rep.body.find("</Upload>", a);
        if (b == std::string::npos) break;
        std::string block = rep.body.substr(a, b - a);
        std::string id = between(block, "<UploadId>", "</UploadId>");
        auto it = initiated_.find(id);
        size_t ia = block.find("<Initiated>"), ib = block.find("</Initiated>");
        // An upload whose creation the relay did not see keeps the time moto gave it.
        if (it != initiated_.end() && ia != std::string::npos && ib != std::string::npos)
          block = block.substr(0, ia + 11) + s3_time(it->second) + block.substr(ib);
        out += rep.body.substr(pos, a - pos) + block;
        pos = b;
      }
      rep.body = out + rep.body.substr(pos);
    }
    l.unlock();
    for (auto& [k, v] : rep.headers)
      if (strcasecmp(k.c_str(), "date") == 0) v = http_date(clock);
  }
  if (!cued) return rep;
  switch (hit.act) {
    case Act::drop: {
      HttpReply d;
      d.drop = true;
      return d;
    }
    case Act::internal_error: return error_doc(500, "InternalError");
    case Act::request_timeout: return error_doc(400, "RequestTimeout");
    case Act::slow_down: return error_doc(503, "SlowDown");
    case Act::access_denied: return error_doc(403, "AccessDenied");
    case Act::not_found: return error_doc(404, "NoSuchKey");
  }
  return rep;
}

}  // namespace qmtest
